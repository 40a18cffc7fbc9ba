#include "platform/linux/x11_global_mouse.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/desktop_coordinates.h"
#include "platform/log.h"
#include "platform/linux/x11_error_trap.h"

namespace mc {

struct X11GlobalMouse::State {
    Display* display = nullptr;
    int xiOpcode = -1;
    guint watch = 0;
    guint queuedDispatch = 0;
    Atom wmPid = None;
    uint64_t nextToken = 1;
    std::map<uint64_t, std::pair<GlobalMouseEvent, Handler>> monitors;

    // Root position of the pointer.
    bool pointer(int& x, int& y, Window& child) {
        Window root, c;
        int wx, wy;
        unsigned int mask;
        if (!XQueryPointer(display, DefaultRootWindow(display), &root, &c, &x, &y, &wx, &wy, &mask)) return false;
        child = c;
        return true;
    }

    bool isOwnWindow(Window w) {
        const unsigned long self = static_cast<unsigned long>(getpid());
        // From the top-level window under the pointer down to the deepest one, each checked for
        // our pid (the window manager's frame has its own).
        for (int depth = 0; w != None && depth < 32; ++depth) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, w, wmPid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                    Success &&
                data) {
                bool mine = format == 32 && n == 1 && *reinterpret_cast<unsigned long*>(data) == self;
                XFree(data);
                if (mine) return true;
            }
            Window rootRet, childRet;
            int rx, ry, wx, wy;
            unsigned int mask;
            if (!XQueryPointer(display, w, &rootRet, &childRet, &rx, &ry, &wx, &wy, &mask)) break;
            w = childRet;
        }
        return false;
    }

    void dispatch() {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xiOpcode) continue;
            if (!XGetEventData(display, cookie)) continue;
            const int type = cookie->evtype;
            const auto* raw = static_cast<XIRawEvent*>(cookie->data);
            const bool left = raw->detail == 1;
            XFreeEventData(display, cookie);
            if (!left || (type != XI_RawButtonPress && type != XI_RawButtonRelease)) continue;
            int x, y;
            Window child;
            bool own;
            {
                XErrorTrap trap(display);
                if (!pointer(x, y, child)) continue;
                own = isOwnWindow(child);
            }
            if (own) continue;
            const GlobalMouseEvent kind =
                type == XI_RawButtonPress ? GlobalMouseEvent::leftMouseDown : GlobalMouseEvent::leftMouseUp;
            const Point at = desktop::fromRoot(x, y);
            auto copy = monitors;  // a handler may add or remove monitors
            for (auto& [token, m] : copy)
                if (m.first == kind && monitors.count(token)) m.second(at);
        }
    }

    static gboolean onReadable(gint, GIOCondition, gpointer self) {
        static_cast<State*>(self)->dispatch();
        return G_SOURCE_CONTINUE;
    }

    // A request with a reply made outside dispatch() (mouseLocation()) lets Xlib read events
    // that arrived meanwhile into its queue: the connection is then no longer readable, and
    // those events would wait for the next one. They are dispatched from an idle callback.
    void dispatchQueuedLater() {
        if (queuedDispatch || XEventsQueued(display, QueuedAlready) == 0) return;
        queuedDispatch = g_idle_add(
            +[](gpointer self) -> gboolean {
                auto* state = static_cast<State*>(self);
                state->queuedDispatch = 0;
                state->dispatch();
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

X11GlobalMouse::X11GlobalMouse(const char* displayName) : state_(std::make_unique<State>()) {
    Display* display = XOpenDisplay(displayName);
    if (!display) {
        log::warning("the pointer cannot be followed: cannot open the X display %s", XDisplayName(displayName));
        return;
    }
    int event, error;
    int major = 2, minor = 2;  // raw events reach non-grabbing clients from 2.1 on
    if (!XQueryExtension(display, "XInputExtension", &state_->xiOpcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
        log::warning("the pointer cannot be followed: the X display %s has no XInput 2.1", XDisplayName(displayName));
        XCloseDisplay(display);
        return;
    }
    state_->display = display;
    state_->wmPid = XInternAtom(display, "_NET_WM_PID", False);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // A round trip: once constructed, every press that the server handles from then on is
    // reported, also one that another connection makes right away.
    XSync(display, False);
    state_->watch = g_unix_fd_add(ConnectionNumber(display), G_IO_IN, &State::onReadable, state_.get());
}

X11GlobalMouse::~X11GlobalMouse() {
    if (state_->watch) g_source_remove(state_->watch);
    if (state_->queuedDispatch) g_source_remove(state_->queuedDispatch);
    if (state_->display) XCloseDisplay(state_->display);
}

bool X11GlobalMouse::isAvailable() const { return state_->display != nullptr; }

uint64_t X11GlobalMouse::addGlobalMonitor(GlobalMouseEvent event, Handler handler) {
    uint64_t token = state_->nextToken++;
    state_->monitors[token] = {event, std::move(handler)};
    return token;
}

void X11GlobalMouse::removeMonitor(uint64_t token) { state_->monitors.erase(token); }

Point X11GlobalMouse::mouseLocation() {
    if (!state_->display) return {};
    int x, y;
    Window child;
    const bool ok = state_->pointer(x, y, child);
    state_->dispatchQueuedLater();
    if (!ok) return {};
    return desktop::fromRoot(x, y);
}

}  // namespace mc
