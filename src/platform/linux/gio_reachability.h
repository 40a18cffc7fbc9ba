#pragma once
#include "platform/reachability.h"

namespace mc {

// Reachability from GLib's GNetworkMonitor: the network is reachable when the monitor says a
// network is available (a default route exists).
class GioReachability final : public Reachability {
public:
    bool isReachable() override;
};

}  // namespace mc
