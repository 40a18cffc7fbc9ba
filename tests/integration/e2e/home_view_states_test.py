#!/usr/bin/python3
"""Whatever shows the main window, the home view keeps the state it chose.

Runs in a network namespace of its own (made by run_in_network_namespace.sh: `unshare -n`, or
`unshare -rn` for a normal user), on a private desktop (run_with_desktop.sh: Xvfb, a window
manager, a private session bus and the accessibility bus).
The web application's server on loopback sends the start of its page and then stalls: the view
has a document, and no finished load puts the view's state back after a window shows it.

The application is started once per state:
  - no network: the namespace has no default route (GLib's network monitor says so);
  - connected: a default route, and the BlueZ stand-in's mouse connected from the start;
  - disconnected: a default route, an adapter and no mouse.
In each, what the home view shows is read after start-up, after the user closed the main window
and opened it again from the tray's "打开" (through the tray menu's D-Bus interface, as a
desktop's tray does), and after the window was closed again and the mouse's AI key brought it
back (the mouse connects first where it was not). The view's parts are read through the
accessibility bus (AT-SPI), as assistive tools see them.

Usage: home_view_states_test.py --app BINARY --source-dir REPO
"""
import ctypes
import faulthandler
import os
import http.server
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

import dbus
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from a11y_tree import children, settled, showing  # noqa: E402
from e2e_test import (ADAPTER, Failure, LoopbackServer, Processes, application_arguments,  # noqa: E402
                      application_env, key_frame, mouse_on_private_bus, run_cases, wait_for, while_running)
from home_network_test import HINT, RETRY, find_application, has_default_route, ip, walk, web_views  # noqa: E402

DISCONNECTED_TEXT = "请检查智能鼠标连接!"
OPEN = "打开"
AI_KEY = 0x23

# The parts of the home view, and which of them show in each state.
CONNECTED = {"page", "hint", "retry"}
DISCONNECTED = {"picture", "text"}
# Without a network the page and the picture are hidden and the rest stays as it was: as made
# (the text, hint and retry) before any link came up, as the connected state left it after one.
NO_NETWORK_BEFORE_A_LINK = {"text", "hint", "retry"}
NO_NETWORK_AFTER_A_LINK = {"hint", "retry"}

# state, network, mouse connected at start-up, what shows after start-up, after "打开", after the AI key
STATES = [
    ("no network", False, False, NO_NETWORK_BEFORE_A_LINK, NO_NETWORK_BEFORE_A_LINK, NO_NETWORK_AFTER_A_LINK),
    ("connected", True, True, CONNECTED, CONNECTED, CONNECTED),
    ("disconnected", True, False, DISCONNECTED, DISCONNECTED, CONNECTED),
]
STATE_DEADLINE = 10  # seconds for the view to show a state once its window shows


def outline(node, depth=0):
    """The accessible tree under `node`, indented, for the failure report."""
    if node is None or depth > 30:
        return ""
    states = node.get_state_set()
    line = (f"{'  ' * depth}{node.get_role_name()} {node.get_name()!r}"
            f"{' showing' if states.contains(Atspi.StateType.SHOWING) else ''}"
            f"{' visible' if states.contains(Atspi.StateType.VISIBLE) else ''}\n")
    if node.get_role() == Atspi.Role.MENU_BAR:
        return line
    return line + "".join(outline(child, depth + 1) for child in children(node))


def home_parts(app):
    """The home view's parts as {name: node}, found around the retry button, with the frame
    that holds them; None while the view is not in a window."""
    for node in walk(app):
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == RETRY:
            fallback = node.get_parent()
            overlay = fallback.get_parent() if fallback else None
            break
    else:
        return None
    if overlay is None:
        return None
    parts = {"retry": node}
    for child in children(fallback):
        if child is None:
            continue
        if child.get_role() == Atspi.Role.ICON:
            parts["picture"] = child
        elif child.get_role() == Atspi.Role.LABEL and child.get_name() == HINT:
            parts["hint"] = child
        elif child.get_role() == Atspi.Role.LABEL and child.get_name() == DISCONNECTED_TEXT:
            parts["text"] = child
    pages = web_views(app)
    if len(pages) == 1:
        parts["page"] = pages[0]
    frame = overlay
    while frame is not None and frame.get_role() != Atspi.Role.FRAME:
        frame = frame.get_parent()
    if frame is None or set(parts) != {"retry", "picture", "hint", "text", "page"}:
        return None
    return frame, parts


def shown_parts(app):
    found = home_parts(app)
    if not found:
        return None
    frame, parts = found
    if not showing(frame):
        return None
    return {name for name, node in parts.items() if showing(node)}


def frame_showing(app):
    found = home_parts(app)
    return bool(found) and showing(found[0])


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(xid):
    """Asks the window to close, as the window manager does for its close button
    (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("the X display cannot be opened")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = xid
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, xid, 0, 0, ctypes.byref(event)):
            raise Failure("the close request could not be sent")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def main_window_xid(pid):
    """The largest visible X window of the process: the main window (the others are the
    1x1 helpers and the tray's fallback icon)."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True).stdout.split()
    best, best_area = None, 0
    for xid in out:
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", xid],
                                  capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        area = int(values.get("WIDTH", 0)) * int(values.get("HEIGHT", 0))
        if area > best_area:
            best, best_area = int(xid), area
    return best


def tray_menu(pid):
    """The process's tray menu as a tray host reaches it: its status notifier item on the
    session bus, and the dbusmenu object that the item's Menu property names."""
    bus = dbus.SessionBus()
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    for name in daemon.ListNames():
        if not name.startswith(":"):
            continue
        try:
            if daemon.GetConnectionUnixProcessID(name) != pid:
                continue
        except dbus.DBusException:
            continue
        item = find_object(bus, name, "/", "org.kde.StatusNotifierItem")
        if item:
            props = dbus.Interface(bus.get_object(name, item), "org.freedesktop.DBus.Properties")
            menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
            return dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
    return None


def find_object(bus, name, path, interface):
    """The first object path under `path` of the bus name that implements `interface`."""
    description = dbus.Interface(bus.get_object(name, path), "org.freedesktop.DBus.Introspectable").Introspect()
    root = ET.fromstring(str(description))
    if any(i.get("name") == interface for i in root.findall("interface")):
        return path
    for node in root.findall("node"):
        found = find_object(bus, name, path.rstrip("/") + "/" + node.get("name"), interface)
        if found:
            return found
    return None


def click_tray_item(menu, label):
    """Clicks the tray menu's item of that label, as the tray host does when the user picks it."""
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))

    def items(node):
        yield node
        for child in node[2]:
            yield from items(child)

    for item_id, props, _ in items(layout):
        if props.get("label") == label:
            menu.AboutToShow(0)
            menu.Event(item_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
            return
    raise Failure(f"the tray menu has no item {label!r}")


def pick_quit(menu):
    """Picks "退出" in the tray menu; the application may end before it answers the click."""
    try:
        click_tray_item(menu, "退出")
    except dbus.DBusException as error:
        if error.get_dbus_name() not in ("org.freedesktop.DBus.Error.NoReply",
                                         "org.freedesktop.DBus.Error.ServiceUnknown"):
            raise


class StalledPage(LoopbackServer):
    """The web application's server on loopback, answering with the start of a page whose end
    never comes, as over a network that stalls: the view has a document to show, and no load of
    it ever finishes, so nothing but showing the window decides the view's state after it."""

    START = (b"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>companion home</title></head>\n"
             b"<body><h1>companion home</h1>\n" + b"<!-- loading -->\n" * 64)

    def __init__(self):
        stop = self.stopping = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(StalledPage.START)
                self.wfile.flush()
                stop.wait()

        super().__init__(Handler)

    def stop(self):
        self.stopping.set()
        super().stop()


def run_state(args, tmp, name, mouse_at_start, expected):
    procs = Processes(tmp)
    page = StalledPage()
    with procs.supervised(page.stop):
        sysbus_address, mouse = mouse_on_private_bus(procs, args.source_dir)
        if mouse_at_start:
            mouse.set_up()
        else:
            mouse.ctl.AddAdapter(ADAPTER, True)

        env = application_env(tmp, args.source_dir, sysbus_address, page.origin,
                              GIO_USE_NETWORK_MONITOR="netlink")
        app_proc = procs.start("mousecompanion", [args.app], env=env)

        def checked(condition):
            return while_running(app_proc, settled(condition))

        app = wait_for("the application on the accessibility bus",
                       checked(lambda: find_application("mousecompanion")), 60)

        def expect(when, parts):
            try:
                wait_for(f"{sorted(parts)} to show", checked(lambda: shown_parts(app) == parts), STATE_DEADLINE)
            except Failure:
                raise Failure(f"{name}, {when}: the home view shows {sorted(shown_parts(app) or [])}, "
                              f"not {sorted(parts)}:\n{outline(app)}")
            print(f"home view {name}, {when}: {sorted(parts)}")

        def close_main_window():
            xid = wait_for("the main window on the display", checked(lambda: main_window_xid(app_proc.pid)), 10)
            close_window(xid)
            wait_for("the main window to close", checked(lambda: not frame_showing(app)), 10)

        if mouse_at_start:
            wait_for("the application to listen to the mouse", checked(mouse.notifying), 30)
        expect("after start-up", expected[0])

        close_main_window()
        menu = wait_for("the tray menu on the session bus", checked(lambda: tray_menu(app_proc.pid)), 10)
        click_tray_item(menu, OPEN)
        wait_for("the main window to show again", checked(lambda: frame_showing(app)), 10)
        expect('after "打开" in the tray', expected[1])

        if not mouse_at_start:
            mouse.connect()
            wait_for("the application to listen to the mouse", checked(mouse.notifying), 30)
            expect("once the mouse connected", CONNECTED)
        close_main_window()
        mouse.notify(key_frame(AI_KEY))
        wait_for("the main window to show again", checked(lambda: frame_showing(app)), 10)
        expect("after the AI key", expected[2])


def set_network(up):
    """A default route over a veth pair inside this namespace (nothing leaves it), or none."""
    if up and not has_default_route():
        ip("link", "add", "mc0", "type", "veth", "peer", "name", "mc1")
        ip("link", "set", "mc0", "up")
        ip("link", "set", "mc1", "up")
        ip("route", "add", "default", "dev", "mc0")
    elif not up and has_default_route():
        ip("link", "del", "mc0")


def main():
    parser = application_arguments()
    parser.add_argument("--state", action="append", help="run only this state (repeatable)")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    # A call that never returns (a bus or the application stuck) shows where, before the test's
    # own time is up.
    faulthandler.dump_traceback_later(150, exit=True)
    states = [s for s in STATES if not args.state or s[0] in args.state]
    ip("link", "set", "lo", "up")
    if has_default_route():
        print("the test's network namespace has a default route: it is not a private one", file=sys.stderr)
        return 1

    def run(state, tmp):
        name, network, mouse_at_start, *expected = state
        set_network(network)
        run_state(args, tmp, name, mouse_at_start, expected)

    return run_cases(states, "mc-home-view-", lambda state: f"home view {state[0]}", run,
                     (Failure, subprocess.CalledProcessError, dbus.DBusException, GLib.Error, OSError))


if __name__ == "__main__":
    sys.exit(main())
