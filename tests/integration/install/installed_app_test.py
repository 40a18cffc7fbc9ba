#!/usr/bin/python3
"""The installed application, run from a prefix of its own, with its web process module: on a
private desktop (run by run_with_desktop.sh), `cmake --install` puts the build into a temporary
prefix, and the installed program is started

  - with the build tree out of reach (hidden under an empty folder in a mount namespace of the
    program's own), as after the build tree was moved away or removed;
  - with the build tree in place, where the build tree's copy of the module must not stand in for
    the installed one.

In each, the mouse is connected (the BlueZ stand-in on a private system bus), so that the home
view shows the web application's page; that page (on 127.0.0.1) frames another site (on
127.0.0.2) whose button covers the page. The web content process must map the installed module
and no other copy, and after a real click on that button the other site's clipboard write is
refused and the user's clipboard keeps what it held. Then the mouse sends SBC audio: the
application, which did not map FFmpeg before, must load the installed SBC codec module (and no
other copy) to decode it.

Usage: installed_app_test.py --build-dir BUILD --source-dir REPO
"""
import argparse
import json
import os
import subprocess
import sys
import threading

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from e2e_test import (Failure, LoopbackServer, Processes, ReplyHandler, application_env, ble_values,  # noqa: E402
                      mapped_files, mouse_on_private_bus, run_cases, wait_for, while_running)
from home_view_states_test import main_window_xid  # noqa: E402
from web_data_test import web_processes  # noqa: E402

MODULE = "libmc_web_extension.so"
SBC_MODULE = "libmc_sbc_ffmpeg.so"
USERS_CLIPBOARD = "the user's clipboard 41c7"
SITE_TEXT = "FROM THE OTHER SITE"
DEADLINE = 60  # seconds for the application, its page and the frame on a loaded machine

APP_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>companion home</title>
<style>body { margin: 0; } iframe { position: fixed; left: 0; top: 0; width: 100%; height: 100%; border: 0; }
</style></head><body><iframe src="FRAME"></iframe></body></html>"""

OTHER_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>other site</title>
<style>body { margin: 0; }
#act { position: fixed; left: 0; top: 0; width: 100%; height: 100%; }</style></head>
<body><button id="act">act</button><script>
function report(name) {
  return fetch('/report', {method: 'POST', body: JSON.stringify({name: name})});
}
document.getElementById('act').addEventListener('click', function () {
  report('clicked');
  navigator.clipboard.writeText('TEXT').then(function () { report('clipboard written'); },
                                               function () { report('clipboard refused'); });
});
report('ready');
</script></body></html>"""


class Site(LoopbackServer):
    """A loopback server of one page at "/" on `host`, keeping the names its page reports."""

    def __init__(self, host, reports, lock):
        self.body = b""
        site = self

        class Handler(ReplyHandler):
            def do_GET(self):
                if self.path.split("?")[0] != "/":
                    return self.reply(404, b"not found", "text/plain")
                return self.reply(200, site.body, "text/html; charset=utf-8")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/report":
                    with lock:
                        reports.append(json.loads(body)["name"])
                return self.reply(204, b"", "text/plain")

        super().__init__(Handler, host=host)


def installed_copy(prefix, name):
    """The one copy of the module `name` under `prefix`."""
    modules = [os.path.join(root, name) for root, _, files in os.walk(prefix) if name in files]
    if len(modules) != 1:
        raise Failure(f"the installation holds {len(modules)} copies of {name}: {modules}")
    return os.path.realpath(modules[0])


def install(build_dir, prefix):
    """`cmake --install` of the build into `prefix`; the installed program and its two modules."""
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return (os.path.join(prefix, "bin", "mousecompanion"), installed_copy(prefix, MODULE),
            installed_copy(prefix, SBC_MODULE))


def mapped_modules(app_pid):
    """The copies of the module that the application's web content processes map, by path."""
    found = set()
    for pid, name in web_processes(app_pid).items():
        if not name.startswith("WebKitWebProces"):
            continue
        try:
            with open(f"/proc/{pid}/maps") as f:
                for line in f:
                    path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) == 6 else ""
                    if path.endswith(MODULE):
                        found.add(path)
        except OSError:
            continue
    return found


def clipboard_text():
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


def run_case(args, tmp, hide_build_tree):
    program, module, sbc_module = install(args.build_dir, os.path.join(tmp, "prefix"))
    procs = Processes(tmp)
    reports, lock = [], threading.Lock()
    app_site = Site("127.0.0.1", reports, lock)
    other = Site("127.0.0.2", reports, lock)

    def stop_sites():
        app_site.stop()
        other.stop()

    with procs.supervised(stop_sites):
        other.body = OTHER_PAGE.replace("TEXT", SITE_TEXT).encode()
        app_site.body = APP_PAGE.replace("FRAME", other.origin + "/").encode()

        address, mouse = mouse_on_private_bus(procs, args.source_dir)
        mouse.set_up()  # connected: the home view shows the page

        env = application_env(tmp, args.source_dir, address, app_site.origin)
        env.pop("MC_RESOURCE_DIR")  # the installed program finds its own
        argv = [program]
        if hide_build_tree:
            # The build tree, seen by the program and everything it starts, is an empty folder.
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount -t tmpfs -o size=1m,mode=0755 tmpfs "$0" && exec "$@"', args.build_dir, program]
        app = procs.start("mousecompanion", argv, env=env)

        def seen(name):
            with lock:
                return name in reports

        wait_for("the application to listen to the mouse", while_running(app, mouse.notifying), DEADLINE)
        wait_for("the other site's page in the web application's frame", while_running(app, lambda: seen("ready")),
                 DEADLINE)
        maps = mapped_modules(app.pid)
        print(f"the web content process maps {sorted(maps) or 'no module'}")
        if maps != {module}:
            raise Failure(f"the web content process maps {sorted(maps) or 'no module'}, not the installed {module}")

        xclip = procs.start("xclip", ["xclip", "-quiet", "-selection", "clipboard"], stdin=subprocess.PIPE)
        xclip.stdin.write(USERS_CLIPBOARD.encode())
        xclip.stdin.close()
        wait_for("the user's clipboard", while_running(xclip, lambda: clipboard_text() == USERS_CLIPBOARD), 10)

        xid = wait_for("the main window on the display", while_running(app, lambda: main_window_xid(app.pid)), 30)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(xid)], capture_output=True,
                                  text=True, check=True).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        x = int(values["X"]) + int(values["WIDTH"]) // 2
        y = int(values["Y"]) + int(values["HEIGHT"]) // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)
        wait_for("the click on the other site's button", while_running(app, lambda: seen("clicked")), 20)
        outcome = wait_for("the other site's clipboard write to end",
                           while_running(app, lambda: seen("clipboard written") and "written"
                                         or seen("clipboard refused") and "refused"), 20)
        held = clipboard_text()
        print(f"the other site's clipboard write was {outcome}; the clipboard holds {held!r}")
        if outcome != "refused" or held != USERS_CLIPBOARD:
            raise Failure(f"the other site's clipboard write was {outcome} and the clipboard holds {held!r}")

        # SBC audio from the mouse: the installed codec module comes in with FFmpeg, and no other copy.
        if mapped_files(app.pid, "libavcodec.so") or mapped_files(app.pid, SBC_MODULE):
            raise Failure("the application maps FFmpeg or the SBC codec module before any SBC audio came")
        with open(os.path.join(args.source_dir, "tests", "data", "audio", "speech16k.sbc"), "rb") as f:
            for value in ble_values(f.read()[:6000]):
                mouse.notify(value)
        wait_for("the application to load the SBC codec module",
                 while_running(app, lambda: mapped_files(app.pid, SBC_MODULE)), 20)
        sbc_maps = mapped_files(app.pid, SBC_MODULE)
        print(f"after SBC audio the application maps {sorted(sbc_maps)}")
        if sbc_maps != {sbc_module} or not mapped_files(app.pid, "libavcodec.so"):
            raise Failure(f"the application maps {sorted(sbc_maps)} and not FFmpeg with the installed {sbc_module}")


CASES = [("build tree out of reach", True), ("build tree in place", False)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        print("a mount namespace cannot be made here (needs root): the build tree cannot be hidden", file=sys.stderr)
        return 77 if os.geteuid() != 0 else 1
    return run_cases(CASES, "mc-installed-", lambda case: f"installed, {case[0]}",
                     lambda case, tmp: run_case(args, tmp, case[1]),
                     (Failure, OSError, subprocess.SubprocessError, dbus.DBusException))


if __name__ == "__main__":
    sys.exit(main())
