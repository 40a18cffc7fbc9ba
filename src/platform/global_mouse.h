#pragma once
// Global monitoring of the left mouse button: presses and releases anywhere on the desktop, except
// those over the application's own windows. Handlers run on the main thread.

#include <cstdint>
#include <functional>

#include "platform/geometry.h"

namespace mc {

enum class GlobalMouseEvent { leftMouseDown, leftMouseUp };

class GlobalMouse {
public:
    virtual ~GlobalMouse() = default;
    // The handler gets the pointer position of the event; returns a token for removeMonitor().
    using Handler = std::function<void(Point location)>;
    virtual uint64_t addGlobalMonitor(GlobalMouseEvent event, Handler handler) = 0;
    virtual void removeMonitor(uint64_t token) = 0;
    // Where the pointer is now.
    virtual Point mouseLocation() = 0;
};

}  // namespace mc
