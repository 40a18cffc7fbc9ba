#pragma once
// Ignores X protocol errors (a window that went away between two requests) on one connection for
// the lifetime of the trap. Main thread only: the error handler is process-wide.
#include <X11/Xlib.h>

namespace mc {

class XErrorTrap {
public:
    explicit XErrorTrap(Display* display) : display_(display), previous_(XSetErrorHandler(&ignore)) {}
    ~XErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

private:
    static int ignore(Display*, XErrorEvent*) { return 0; }
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

}  // namespace mc
