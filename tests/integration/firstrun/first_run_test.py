#!/usr/bin/python3
"""The application's first run, as a new user meets it, on a private desktop (run by
run_with_desktop.sh: Xvfb, a window manager, a private session bus and the accessibility bus).

Each case starts the built application with a fresh home, the home page served on loopback as
the web application, a system bus without BlueZ, and the USB devices of the case mocked with
umockdev (the application runs under its preload library, so udev and /dev show it the mocked
devices and nothing of this machine). As root, the application runs without the override of
file permissions, as a user's process would: a node the user may not open is refused to it.

  - no receiver attached: the main window shows the home page within seconds;
  - a receiver whose node opens, beside another HID device whose node does not: the home page;
  - a receiver whose node does not open: the permissions page, titled 权限设置, whose only
    button to press is the one of the input-monitoring row; the home page is not shown.
A page that must not show is watched for a while once the expected one shows, since it could
come a moment later.
What the window shows is read through the accessibility bus; the home page reports its size
to the server it came from.

Usage: first_run_test.py --app BINARY --source-dir REPO
"""
import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("UMockdev", "1.0")
from gi.repository import Atspi, GLib, UMockdev  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_test import (Failure, PageServer, Processes, application_arguments, application_env,  # noqa: E402
                      never, read_line, run_cases, wait_for)
from a11y_tree import children, settled, showing  # noqa: E402

PERMISSIONS_TITLE = "权限设置"
INPUT_MONITORING = "输入监控"
GRANT_BUTTON = "去开启"
HOME_DEADLINE = 20  # seconds from the start to the home page in the main window
PAGE_DEADLINE = 20  # seconds from the start to the permissions page with its rows checked
SETTLE = 2  # seconds the page that must not show is watched for once the expected one shows


class Hid:
    """A hidraw node and the HID device it belongs to, as udev lists them."""

    def __init__(self, vendor, product, opens):
        self.vendor, self.product, self.opens = vendor, product, opens


RECEIVER = (0xABC8, 0xCA88)
OTHER_RECEIVER = (0xABC9, 0xCA89)
KEYBOARD = (0x046D, 0xC31C)

CASES = [
    # name, devices, what the main window must show
    ("no receiver", [], "home"),
    ("a receiver whose node opens, beside a keyboard whose node does not",
     [Hid(*RECEIVER, opens=True), Hid(*KEYBOARD, opens=False)], "home"),
    ("a receiver whose node does not open", [Hid(*OTHER_RECEIVER, opens=False)], "permissions"),
]


def make_testbed(devices):
    """A umockdev testbed holding `devices`; a node that must not open gets no permission bits."""
    testbed = UMockdev.Testbed.new()
    for n, dev in enumerate(devices, start=1):
        hid = f"/devices/pci0000:00/0000:00:14.0/usb1/1-{n}/1-{n}:1.0/0003:{dev.vendor:04X}:{dev.product:04X}.{n:04X}"
        raw = f"hidraw{90 + n}"
        description = (f"P: {hid}/hidraw/{raw}\nN: {raw}\nE: DEVNAME=/dev/{raw}\nE: SUBSYSTEM=hidraw\n"
                       f"A: dev=241:{90 + n}\n\n"
                       f"P: {hid}\nE: SUBSYSTEM=hid\nE: HID_ID=0003:{dev.vendor:08X}:{dev.product:08X}\n"
                       f"E: HID_NAME=device {n}\n\n")
        if not testbed.add_from_string(description):
            raise Failure(f"umockdev did not take the device {description!r}")
        if not dev.opens:
            os.chmod(os.path.join(testbed.get_root_dir(), "dev", raw), 0)
    return testbed


def application_node(pid):
    """The application's root on the accessibility bus, or None while it has not registered."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def frames(app):
    return [frame for frame in children(app) if frame is not None and frame.get_role() == Atspi.Role.FRAME]


def find_all(node, role, name, depth=0):
    """Every descendant of `node` with that role and name (web content is not entered)."""
    found = []
    for child in children(node):
        if child is None:
            continue
        if child.get_role() == role and child.get_name() == name:
            found.append(child)
        if depth < 12 and child.get_role() not in (Atspi.Role.SCROLL_PANE, Atspi.Role.DOCUMENT_WEB):
            found += find_all(child, role, name, depth + 1)
    return found


def permissions_frames(app):
    return [f for f in frames(app) if f.get_name() == PERMISSIONS_TITLE and showing(f)]


def input_monitoring_button_alone(app):
    """The permissions page whose only showing grant button stands in the input-monitoring row."""
    for frame in permissions_frames(app):
        buttons = [b for b in find_all(frame, Atspi.Role.PUSH_BUTTON, GRANT_BUTTON) if showing(b)]
        labels = [lb for lb in find_all(frame, Atspi.Role.LABEL, INPUT_MONITORING) if showing(lb)]
        if len(buttons) != 1 or len(labels) != 1:
            continue
        button = buttons[0].get_extents(Atspi.CoordType.SCREEN)
        label = labels[0].get_extents(Atspi.CoordType.SCREEN)
        middle = button.y + button.height / 2
        if label.y <= middle <= label.y + label.height:
            return frame
    return None


def home_in_main_window(page):
    return [r for r in page.reports if r["name"] in ("load", "resize", "sendUpdateInfo")
            and r["width"] >= 400 and r["height"] >= 300]


def run_case(args, tmp, name, devices, expected):
    procs = Processes(tmp)
    page = PageServer(os.path.join(args.source_dir, "tests/data/e2e/index.html"))
    testbed = make_testbed(devices)
    try:
        with procs.supervised(page.stop):
            # A system bus without BlueZ: the machine of a user who has no Bluetooth mouse connected.
            sysbus = procs.start("system-bus", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                                 stdout=subprocess.PIPE)
            sysbus_address = read_line(sysbus, "the private system bus")

            env = application_env(tmp, args.source_dir, sysbus_address, page.origin,
                                  UMOCKDEV_DIR=testbed.get_root_dir())
            argv = ["umockdev-wrapper"]
            if os.geteuid() == 0:
                argv += ["setpriv", "--bounding-set", "-dac_override,-dac_read_search"]
            began = time.monotonic()
            app = procs.start("mousecompanion", argv + [args.app], env=env)

            def alive():
                if app.poll() is not None:
                    raise Failure(f"the application exited with status {app.poll()}")

            def node():
                alive()
                return application_node(app.pid)

            accessible = wait_for("the application on the accessibility bus", node, 30)
            if expected == "home":
                def home_shown():
                    if permissions_frames(accessible):
                        raise Failure("the main window shows the permissions page")
                    return home_in_main_window(page)
                wait_for("the home page in the main window", settled(home_shown), HOME_DEADLINE)
                seconds = time.monotonic() - began
                never("the permissions page shows beside the home page",
                      settled(lambda: alive() or permissions_frames(accessible)), SETTLE)
            else:
                wait_for("the permissions page with the input-monitoring button alone",
                         settled(lambda: alive() or input_monitoring_button_alone(accessible)), PAGE_DEADLINE)
                seconds = time.monotonic() - began
                never("the home page showed in the main window", lambda: alive() or home_in_main_window(page), SETTLE)
            alive()
            print(f"first run, {name}: the {expected} page after {seconds:.1f} s")
    finally:
        del testbed


def main():
    args = application_arguments().parse_args()
    return run_cases(CASES, "mc-first-run-", lambda case: f"first run, {case[0]}",
                     lambda case, tmp: run_case(args, tmp, *case),
                     (Failure, OSError, subprocess.SubprocessError, GLib.Error))


if __name__ == "__main__":
    sys.exit(main())
