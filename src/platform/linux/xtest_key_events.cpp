#include "platform/linux/xtest_key_events.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace mc {

namespace {

struct ModifierKey {
    Modifiers bit;
    KeySym left;
    KeySym right;
    unsigned xMask;
};
constexpr ModifierKey kModifierKeys[] = {
    {modifier::Shift, XK_Shift_L, XK_Shift_R, ShiftMask},
    {modifier::Control, XK_Control_L, XK_Control_R, ControlMask},
    {modifier::Alt, XK_Alt_L, XK_Alt_R, Mod1Mask},
    {modifier::Super, XK_Super_L, XK_Super_R, Mod4Mask},
};

unsigned xStateFor(Modifiers mods) {
    unsigned state = 0;
    for (const ModifierKey& m : kModifierKeys)
        if (mods & m.bit) state |= m.xMask;
    return state;
}

// The top-level client windows, from the window manager's list when there is one, else the
// root's children.
std::vector<Window> clientWindows(Display* d) {
    std::vector<Window> out;
    Window root = DefaultRootWindow(d);
    Atom list = XInternAtom(d, "_NET_CLIENT_LIST", True);
    if (list != None) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, root, list, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
            if (type == XA_WINDOW && format == 32) {
                const auto* windows = reinterpret_cast<const unsigned long*>(data);
                out.assign(windows, windows + count);
            }
            XFree(data);
        }
    }
    if (out.empty()) {
        Window r, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
            out.assign(children, children + n);
            XFree(children);
        }
    }
    return out;
}

bool hasClass(Display* d, Window w, const std::string& name) {
    XClassHint hint{nullptr, nullptr};
    if (!XGetClassHint(d, w, &hint)) return false;
    const bool match = (hint.res_class && name == hint.res_class) || (hint.res_name && name == hint.res_name);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
}

}  // namespace

XTestKeyEvents::XTestKeyEvents(const char* displayName) {
    Display* d = XOpenDisplay(displayName);
    if (!d) {
        log::warning("cannot type: cannot open the X display %s", XDisplayName(displayName));
        return;
    }
    int event, error, major, minor;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        log::warning("cannot type: the X display %s has no XTest extension", XDisplayName(displayName));
        XCloseDisplay(d);
        return;
    }
    display_ = d;
}

XTestKeyEvents::~XTestKeyEvents() {
    if (!display_) return;
    // Release what is still held, then give the borrowed key codes back.
    for (KeySym held : std::set<unsigned long>(heldKeysyms_)) {
        const Code c = codeFor(held, modifier::NoModifiers);
        if (c.keycode) XTestFakeKeyEvent(display_, c.keycode, False, CurrentTime);
    }
    for (const auto& [keysym, keycode] : spareCodes_) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display_, static_cast<int>(keycode), 2, none, 1);
    }
    XSync(display_, False);
    XCloseDisplay(display_);
}

XTestKeyEvents::Code XTestKeyEvents::codeFor(unsigned long keysym, Modifiers modifiers) {
    if (auto it = spareCodes_.find(keysym); it != spareCodes_.end()) return {it->second, false};
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code) {
        auto gives = [&](unsigned state) {
            unsigned int consumed = 0;
            KeySym produced = NoSymbol;
            return XkbLookupKeySym(display_, code, state, &consumed, &produced) && produced == keysym;
        };
        // The receiving window reads the key with the keyboard's NumLock state too: with NumLock
        // on, Shift turns a keypad digit into its cursor key.
        const unsigned state = xStateFor(modifiers) | numLockState();
        if (gives(state)) return {code, false};
        if (!(state & ShiftMask) && gives(state | ShiftMask)) return {code, true};
    }
    // Not reachable in the first group: bind a key code that carries no symbol.
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return {};
    unsigned spare = 0;
    for (int kc = maxCode; kc >= minCode && !spare; --kc) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i)
            if (map[(kc - minCode) * perCode + i] != NoSymbol) empty = false;
        bool taken = false;
        for (const auto& [sym, used] : spareCodes_)
            if (used == static_cast<unsigned>(kc)) taken = true;
        if (empty && !taken) spare = static_cast<unsigned>(kc);
    }
    XFree(map);
    if (!spare) return {};
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, static_cast<int>(spare), 2, syms, 1);
    XSync(display_, False);
    spareCodes_[keysym] = spare;
    return {spare, false};
}

unsigned XTestKeyEvents::numLockState() const {
    XkbStateRec state;
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
    return state.locked_mods & XkbKeysymToModifiers(display_, XK_Num_Lock);
}

Modifiers XTestKeyEvents::heldModifiers() const {
    Modifiers held = modifier::NoModifiers;
    for (const ModifierKey& m : kModifierKeys)
        if (heldKeysyms_.count(m.left) || heldKeysyms_.count(m.right)) held |= m.bit;
    return held;
}

void XTestKeyEvents::fakeKey(unsigned keycode, bool down) {
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
}

void XTestKeyEvents::post(const KeyEvent& event) {
    if (!display_) return;
    const KeySym keysym = XStringToKeysym(event.key.c_str());
    if (keysym == NoSymbol) return;
    const Code code = codeFor(keysym, event.modifiers);
    if (!code.keycode) return;

    if (event.target.kind == EventTarget::Kind::Application) {
        sendToApplication(event, code);
        return;
    }

    Modifiers wanted = event.modifiers | (code.needsShift ? modifier::Shift : modifier::NoModifiers);
    std::vector<unsigned> pressed;
    const Modifiers held = heldModifiers();
    for (const ModifierKey& m : kModifierKeys) {
        if (!(wanted & m.bit) || (held & m.bit)) continue;
        const Code mc = codeFor(m.left, modifier::NoModifiers);
        if (!mc.keycode) continue;
        fakeKey(mc.keycode, true);
        pressed.push_back(mc.keycode);
    }
    fakeKey(code.keycode, event.down);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) fakeKey(*it, false);
    if (event.down)
        heldKeysyms_.insert(keysym);
    else
        heldKeysyms_.erase(keysym);
    XFlush(display_);
}

void XTestKeyEvents::sendToApplication(const KeyEvent& event, const Code& code) {
    Window target = None;
    for (Window w : clientWindows(display_))
        if (hasClass(display_, w, event.target.application)) {
            target = w;
            break;
        }
    if (target == None) return;
    XKeyEvent key{};
    key.type = event.down ? KeyPress : KeyRelease;
    key.display = display_;
    key.window = target;
    key.root = DefaultRootWindow(display_);
    key.subwindow = None;
    key.time = CurrentTime;
    key.x = key.y = key.x_root = key.y_root = 1;
    key.state = xStateFor(event.modifiers | (code.needsShift ? modifier::Shift : modifier::NoModifiers));
    key.keycode = code.keycode;
    key.same_screen = True;
    XSendEvent(display_, target, True, event.down ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&key));
    XFlush(display_);
}

void XTestKeyEvents::pause(double seconds) {
    if (display_) XFlush(display_);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace mc
