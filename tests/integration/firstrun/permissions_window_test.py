#!/usr/bin/python3
"""The permissions page's window as a new user sees it, on a private desktop (run by
run_with_desktop.sh: Xvfb 1440x900, a private session bus and the accessibility bus).

The built application starts with a fresh home and a receiver whose node it may not open
(umockdev, as in first_run_test.py), so the main window shows the permissions page, titled
权限设置. Once the page has checked its rows:
  - the page's widgets stand in the middle of the window's content (below its menu bar), not
    in a corner;
  - without a window manager, where the window's X11 geometry is what the application asked:
    the window is the page's size (its widgets fill it but for the page's margins) and it stands
    centred on the screen and raised 30 pixels, x = (W - w) / 2 and y = (H - h) / 2 - 30 in the
    screen's top-left coordinates (the window's bottom edge at H / 2 - h / 2 + 30 from the
    screen's bottom).
With a window manager that decides windows' sizes itself (matchbox makes every window
full-screen) only the first holds; both runs are registered.

Usage: permissions_window_test.py --app BINARY --source-dir REPO
"""
import os
import shutil
import subprocess
import sys
import tempfile

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from a11y_tree import children, settled, showing  # noqa: E402
from e2e_test import (Failure, PageServer, Processes, application_arguments, application_env,  # noqa: E402
                      read_line, wait_for)
from first_run_test import (OTHER_RECEIVER, PAGE_DEADLINE, Hid, application_node,  # noqa: E402
                            input_monitoring_button_alone, make_testbed)
from home_view_states_test import main_window_xid  # noqa: E402

MARGIN = 40  # the page's widgets may stand at most this far from the window's edges (no window manager)
CENTRED = 3  # and their middle at most this far from the middle of the window's content


class Box:
    def __init__(self, x, y, width, height):
        self.x, self.y, self.width, self.height = x, y, width, height

    @property
    def right(self):
        return self.x + self.width

    @property
    def bottom(self):
        return self.y + self.height

    def __repr__(self):
        return f"{self.width}x{self.height}+{self.x}+{self.y}"


def extents(node):
    e = node.get_extents(Atspi.CoordType.SCREEN)
    return Box(e.x, e.y, e.width, e.height)


def x11_geometry(xid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(xid)], check=True,
                         capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return Box(int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))


def screen_size():
    width, height = subprocess.run(["xdotool", "getdisplaygeometry"], check=True, capture_output=True,
                                   text=True).stdout.split()
    return int(width), int(height)


def has_window_manager():
    out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout
    return "window id" in out


def page_widgets(frame):
    """The page's labels and buttons that show, and the window's menu bar."""
    widgets, menu_bar = [], None
    stack = children(frame)
    while stack:
        node = stack.pop()
        if node is None:
            continue
        role = node.get_role()
        if role == Atspi.Role.MENU_BAR:
            menu_bar = node
            continue
        if role in (Atspi.Role.LABEL, Atspi.Role.PUSH_BUTTON) and showing(node):
            widgets.append(node)
        stack.extend(children(node))
    return widgets, menu_bar


def union(boxes):
    x, y = min(b.x for b in boxes), min(b.y for b in boxes)
    return Box(x, y, max(b.right for b in boxes) - x, max(b.bottom for b in boxes) - y)


def check_window(frame, pid, exact):
    xid = wait_for("the permissions window on the display", lambda: main_window_xid(pid), 10)
    window = x11_geometry(xid)
    widgets, menu_bar = page_widgets(frame)
    if not widgets or menu_bar is None:
        raise Failure("the permissions window shows no widgets or no menu bar")
    page = union([extents(w) for w in widgets])
    bar = extents(menu_bar)
    content = Box(window.x, bar.bottom, window.width, window.bottom - bar.bottom)
    report = f"window {window}, content {content}, page's widgets {page}"

    off_x = (page.x + page.right) / 2 - (content.x + content.right) / 2
    off_y = (page.y + page.bottom) / 2 - (content.y + content.bottom) / 2
    if abs(off_x) > CENTRED or abs(off_y) > CENTRED:
        raise Failure(f"the page's widgets stand {off_x:+.0f},{off_y:+.0f} px off the middle of the window: {report}")
    if not exact:
        return report

    margins = {"left": page.x - content.x, "right": content.right - page.right,
               "top": page.y - content.y, "bottom": content.bottom - page.bottom}
    if any(m < 0 or m > MARGIN for m in margins.values()):
        raise Failure(f"the window is not the page's size (margins {margins}): {report}")
    width, height = screen_size()
    want_x, want_y = (width - window.width) / 2, (height - window.height) / 2 - 30
    if abs(window.x - want_x) > 1 or abs(window.y - want_y) > 1:
        raise Failure(f"the window stands at {window.x},{window.y}, not centred and raised 30 px at "
                      f"{want_x:.0f},{want_y:.0f} on the {width}x{height} screen: {report}")
    return report


def run(args, tmp):
    procs = Processes(tmp)
    page = PageServer(os.path.join(args.source_dir, "tests/data/e2e/index.html"))
    testbed = make_testbed([Hid(*OTHER_RECEIVER, opens=False)])
    try:
        with procs.supervised(page.stop):
            sysbus = procs.start("system-bus", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                                 stdout=subprocess.PIPE)
            env = application_env(tmp, args.source_dir, read_line(sysbus, "the private system bus"), page.origin,
                                  UMOCKDEV_DIR=testbed.get_root_dir())
            argv = ["umockdev-wrapper"]
            if os.geteuid() == 0:
                argv += ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]
            app = procs.start("mousecompanion", argv + [args.app], env=env)

            def alive():
                if app.poll() is not None:
                    raise Failure(f"the application exited with status {app.poll()}")

            accessible = wait_for("the application on the accessibility bus",
                                  lambda: alive() or application_node(app.pid), 30)
            frame = wait_for("the permissions page with the input-monitoring button alone",
                             settled(lambda: alive() or input_monitoring_button_alone(accessible)), PAGE_DEADLINE)
            exact = not has_window_manager()
            report = check_window(frame, app.pid, exact)
            alive()
            print(f"permissions window ({'no window manager' if exact else 'with a window manager'}): {report}")
    finally:
        del testbed


def main():
    args = application_arguments().parse_args()
    tmp = tempfile.mkdtemp(prefix="mc-permissions-window-")
    try:
        run(args, tmp)
        return 0
    except (Failure, OSError, subprocess.SubprocessError, GLib.Error) as error:
        print(f"permissions window: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
