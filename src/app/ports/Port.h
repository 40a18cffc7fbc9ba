#pragma once
// Where the web interface finds the collaborators that other parts of the application provide
// (the session controller, the keychain store). The composition places each one in the
// installed Services at start-up:
//
//   setPort<IDataOperate>(services, &DataOperate::sharedInstance());
//
// and port<IDataOperate>() returns it, or null while none is placed (a call through a missing
// port does nothing). The target is not owned: it must live as long as the Services.

#include <memory>

#include "platform/services.h"

namespace mc {

template <class I>
struct PortSlot {
    I* target = nullptr;
};

template <class I>
PortSlot<I>& portSlot(Services& services) {
    return services.get<PortSlot<I>>([](Services&) { return std::make_shared<PortSlot<I>>(); });
}

template <class I>
I* port() {
    return portSlot<I>(Services::installed()).target;
}

template <class I>
void setPort(Services& services, I* target) {
    portSlot<I>(services).target = target;
}

}  // namespace mc
