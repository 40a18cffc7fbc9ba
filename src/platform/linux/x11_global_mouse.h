#pragma once
#include <map>
#include <memory>

#include "platform/global_mouse.h"

namespace mc {

// Left-button presses and releases anywhere on the X display through XInput2 raw events on the
// root window, read on the GLib main context of the thread that made the object. Events over a
// window of this process (its _NET_WM_PID) are not reported. GDK must be initialised (the
// positions are converted with the primary monitor's geometry).
class X11GlobalMouse final : public GlobalMouse {
public:
    // `displayName` null: $DISPLAY.
    explicit X11GlobalMouse(const char* displayName = nullptr);
    ~X11GlobalMouse() override;

    // False when the display or XInput 2 is missing; no event is reported then.
    bool isAvailable() const;

    uint64_t addGlobalMonitor(GlobalMouseEvent event, Handler handler) override;
    void removeMonitor(uint64_t token) override;
    Point mouseLocation() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mc
