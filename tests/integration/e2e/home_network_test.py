#!/usr/bin/python3
"""The running application's home view without a network, and when the network comes back.

Runs in a network namespace of its own (made by run_in_network_namespace.sh: `unshare -n`, or
`unshare -rn` for a normal user), on a private desktop (run_with_desktop.sh). The namespace has
only its loopback at first: no default route, so GLib's network monitor reports no network, and
the web application's server (on loopback) does not answer yet, as a remote one would not. The
application must show the native hint and the retry button, not the engine's error page. Then the
network comes back: a veth pair made inside the namespace carries a default route (nothing leaves
the namespace), the server starts answering, and the user presses the retry button: the page
loads and gets the status.

What the user sees is read through the accessibility bus (AT-SPI), as assistive tools see it,
and the button is pressed through it.

Usage: home_network_test.py --app BINARY --source-dir REPO
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import (Failure, PageServer, Processes, application_arguments, application_env, read_line,  # noqa: E402
                      wait_for, while_running)
from a11y_tree import children, settled, showing  # noqa: E402

HINT = "网络连接不可用，请检查网络后重试"
RETRY = "重试"


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def has_default_route():
    out = subprocess.run(["ip", "route", "show", "default"], check=True, capture_output=True, text=True).stdout
    return bool(out.strip())


def find_application(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for child in children(node):
        yield from walk(child, depth + 1)


def find(app, role, name):
    for node in walk(app):
        if node.get_role() == role and node.get_name() == name:
            return node
    return None


def web_views(app):
    """The page's place in the home view: the box that holds the web view, laid over the box of
    the hint and the retry button. (The web view's own accessible and the page's document, whose
    state comes from the web process, say nothing of whether the page shows.)"""
    found = []
    for node in walk(app):
        if node.get_role() != Atspi.Role.PUSH_BUTTON or node.get_name() != RETRY:
            continue
        fallback = node.get_parent()
        overlay = fallback.get_parent() if fallback is not None else None
        if overlay is None:
            continue
        beside = fallback.get_index_in_parent()
        found += [child for index, child in enumerate(children(overlay))
                  if index != beside and child is not None and child.get_role() == Atspi.Role.FILLER]
    return found


def describe(app):
    lines = []
    for node in walk(app):
        lines.append(f"{node.get_role_name()} {node.get_name()!r} showing={showing(node)}")
    return "\n".join(lines)


def scenario(args, tmp, procs):
    source = args.source_dir
    ip("link", "set", "lo", "up")
    if has_default_route():
        raise Failure("the test's network namespace has a default route: it is not a private one")

    # The web application's address: a loopback port that nobody answers on yet.
    reserved = socket.socket()
    reserved.bind(("127.0.0.1", 0))
    port = reserved.getsockname()[1]
    reserved.close()  # nothing else runs in this namespace to take the port meanwhile
    origin = f"http://127.0.0.1:{port}"

    sysbus = procs.start("system-bus", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                         stdout=subprocess.PIPE)
    sysbus_address = read_line(sysbus, "the private system bus")

    env = application_env(tmp, source, sysbus_address, origin,
                          # The routes of this namespace decide (not a network manager of the machine).
                          GIO_USE_NETWORK_MONITOR="netlink")
    app_proc = procs.start("mousecompanion", [args.app], env=env)

    def checked(condition):
        return while_running(app_proc, settled(condition))

    app = wait_for("the application on the accessibility bus", checked(lambda: find_application("mousecompanion")), 60)

    # No network: the hint and the retry button are what the user sees; the page is hidden.
    def no_network_view():
        hint = find(app, Atspi.Role.LABEL, HINT)
        button = find(app, Atspi.Role.PUSH_BUTTON, RETRY)
        views = web_views(app)
        return hint and button and showing(hint) and showing(button) and views and not any(showing(v) for v in views)

    try:
        wait_for("the hint and the retry button, with the page hidden", checked(no_network_view), 30)
    except Failure:
        raise Failure("without a network the home view shows:\n" + describe(app))

    # The network comes back: a default route over a veth pair inside this namespace, and the
    # web application's server answers.
    ip("link", "add", "mc0", "type", "veth", "peer", "name", "mc1")
    ip("link", "set", "mc0", "up")
    ip("link", "set", "mc1", "up")
    ip("route", "add", "default", "dev", "mc0")
    page = PageServer(os.path.join(source, "tests/data/e2e/index.html"), port=port)
    procs.on_stop = page.stop

    # The user presses retry: the page loads and receives the status.
    find(app, Atspi.Role.PUSH_BUTTON, RETRY).do_action(0)
    wait_for("the page to load and receive the status after retry", checked(lambda: page.calls("sendUpdateInfo")), 30)
    status = json.loads(page.calls("sendUpdateInfo")[-1]["args"][0])
    if status.get("connected") != 0:
        raise Failure(f"the page got {status}")
    return {"port": port}


def main():
    args = application_arguments().parse_args()
    tmp = tempfile.mkdtemp(prefix="mc-home-network-")
    procs = Processes(tmp)
    began = time.monotonic()
    status = 1
    try:
        result = scenario(args, tmp, procs)
        print(f"home view network: passed in {time.monotonic() - began:.1f} s ({result})")
        status = 0
    except (Failure, subprocess.CalledProcessError, OSError, ValueError, KeyError) as error:
        detail = error.stderr.decode(errors="replace") if isinstance(error, subprocess.CalledProcessError) else ""
        print(f"home view network: FAILED after {time.monotonic() - began:.1f} s: {error} {detail}", file=sys.stderr)
    finally:
        procs.finish(status != 0)
        shutil.rmtree(tmp, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
