#pragma once
// The application's log on GLib's structured log, under the domain "mousecompanion": warnings
// and messages reach standard error (or journald when standard error is the journal); debug
// lines show with G_MESSAGES_DEBUG=mousecompanion (or =all).

#include "platform/log.h"

namespace mc {

class GlibLogSink : public log::Sink {
public:
    static constexpr const char* kDomain = "mousecompanion";
    void write(log::Level level, const std::string& line) override;
};

}  // namespace mc
