#!/usr/bin/python3
"""scripts/run on a machine without a display, ended as a user ends it.

scripts/run is started as a user starts it from a terminal (a session of its own, no DISPLAY),
with a home, settings folder and temporary folder of its own and the build tree already built,
and the web application served on loopback. Once the application runs on its virtual desktop
(Xvfb, window manager, session bus, accessibility bus) and both WebKit processes are up,
scripts/run is ended by the signal asked for:

  - TERM: `kill` of scripts/run;
  - INT:  Ctrl+C, which the terminal sends to its foreground process group;
  - HUP:  the terminal going away;
  - QUIT: no signal: "退出" picked in the application's tray menu (over its D-Bus interface on
    the virtual desktop's session bus, as a desktop's tray does), after which scripts/run ends
    by itself.

When scripts/run has exited, no process that it started runs (found by a mark in their
environment, and by the sessions they ran in), nothing is left in the temporary folder, and the
user's settings folder is still there with what it held.

The udev rule that scripts/run installs where none is present is put, for the test, in a
/run of its own (a mount namespace): nothing is written to the system. Without root, the test
runs only where the rule is installed already (exit status 77 otherwise).

Usage: run_script_test.py --source-dir REPO --build-dir BUILD --signal TERM|INT|HUP|QUIT
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from e2e_test import DEAD, Failure, LoopbackServer, ReplyHandler, process_stats, wait_for  # noqa: E402
from home_view_states_test import pick_quit, tray_menu  # noqa: E402

QUIT = "退出"

RULE = "70-mousecompanion.rules"
RULE_DIRS = ["/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
             "/lib/udev/rules.d"]
SETTINGS = '{"kept": "the user\'s own settings"}\n'
START_DEADLINE = 240  # seconds: scripts/run checks the packages and the build before it starts anything
UP_DEADLINE = 90  # seconds for the application's page and web processes on a loaded machine
END_DEADLINE = 60  # seconds for scripts/run to end after the signal


class Page(LoopbackServer):
    """The web application's page on loopback; counts the times it was asked for."""

    def __init__(self):
        self.asked = 0
        server = self

        class Handler(ReplyHandler):
            def do_GET(self):
                server.asked += 1
                self.reply(200, b"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>home</title></head>"
                                b"<body>home</body></html>", "text/html; charset=utf-8")

        super().__init__(Handler)


def processes():
    """Every process by id: (name, session id, state, environment bytes or None)."""
    found = {}
    for pid, name, fields in process_stats():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue
        found[pid] = (name, int(fields[3]), fields[0], environ)
    return found


def started_by_run(mark, sessions):
    """The running processes (not ones that ended and wait to be collected) that carry the mark
    in their environment or run in one of the sessions."""
    return {pid: (name, sid) for pid, (name, sid, state, environ) in processes().items()
            if state != "Z" and (mark in environ.split(b"\0") or sid in sessions) and pid != os.getpid()}


def quit_from_tray(mark):
    """Picks "退出" in the tray menu of the application that carries the mark, on the session bus
    of its virtual desktop."""
    apps = [pid for pid, (name, _, state, environ) in processes().items()
            if name == "mousecompanion" and state != "Z" and mark in environ.split(b"\0")]
    if len(apps) != 1:
        raise Failure(f"{len(apps)} applications started by scripts/run run")
    with open(f"/proc/{apps[0]}/environ", "rb") as f:
        environ = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = environ[b"DBUS_SESSION_BUS_ADDRESS"].decode()
    menu = wait_for("the tray menu on the session bus", lambda: tray_menu(apps[0]), 30)
    pick_quit(menu)


def command(args, tmp):
    """scripts/run as started here: in a mount namespace with a /run of its own holding the udev
    rule when this is root; as it is where the rule is installed already; None otherwise."""
    run = os.path.join(args.source_dir, "scripts", "run")
    if os.geteuid() == 0:
        rule = os.path.join(args.source_dir, "resources", RULE)
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/udev/rules.d && '
                'cp "$0" /run/udev/rules.d/ && exec "$@"', rule, run]
    if any(os.path.exists(os.path.join(d, RULE)) for d in RULE_DIRS):
        return [run]
    return None


def run_case(args, tmp):
    argv = command(args, tmp)
    if argv is None:
        print(f"not root, and no {RULE} installed: scripts/run would ask for sudo", file=sys.stderr)
        return 77
    home, config, scratch = (os.path.join(tmp, d) for d in ("home", "config", "tmp"))
    settings_dir = os.path.join(config, "mousecompanion")
    for d in (home, settings_dir, scratch):
        os.makedirs(d, mode=0o700)
    settings = os.path.join(settings_dir, "settings.json")
    with open(settings, "w") as f:
        f.write(SETTINGS)

    mark_value = uuid.uuid4().hex
    mark = f"MC_RUN_SCRIPT_CHECK={mark_value}".encode()
    page = Page()
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                        "XDG_CACHE_HOME", "XDG_DATA_HOME", "MC_PRIVATE_SESSION", "MC_RESOURCE_DIR")}
    env.update({
        "HOME": home, "XDG_CONFIG_HOME": config, "TMPDIR": scratch, "MC_BUILD_DIR": args.build_dir,
        "MC_RUN_SCRIPT_CHECK": mark_value,
        "MC_WEB_APP_ORIGIN": page.origin, "MC_BACKEND_ROOT_URL": f"http://{DEAD}/",
        "MC_SPEECH_DICTATION_HOST": DEAD, "MC_SPEECH_MINORITY_HOST": DEAD, "MC_SPEECH_REALTIME_HOST": DEAD,
        "MC_WEB_SEARCH_HOST": DEAD, "MC_SECOND_SERVICE_HOST": "127.0.0.1", "MC_UPDATE_SITE_URL": f"http://{DEAD}/",
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus_socket", "GSETTINGS_BACKEND": "memory",
    })
    output, lock = [], threading.Lock()
    run = subprocess.Popen(argv, cwd=tmp, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, start_new_session=True)

    def read():
        for line in run.stdout:
            with lock:
                output.append(line.decode("utf-8", "replace").rstrip("\n"))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    sessions = {run.pid}
    try:
        def running(condition):
            def check():
                if run.poll() is not None:
                    raise Failure(f"scripts/run exited with status {run.poll()}")
                return condition()
            return check

        def said(text):
            with lock:
                return any(text in line for line in output)

        wait_for("scripts/run to start the application on a virtual display",
                 running(lambda: said("the application runs on the virtual display")), START_DEADLINE)
        wait_for("the application to ask for its page", running(lambda: page.asked > 0), UP_DEADLINE)

        def both_web_processes():
            names = [name for name, _ in started_by_run(mark, set()).values()]
            return names if (any(n.startswith("WebKitWebProces") for n in names)
                             and any(n.startswith("WebKitNetworkPr") for n in names)) else None

        wait_for("the application's two WebKit processes", running(both_web_processes), UP_DEADLINE)
        before = started_by_run(mark, set())
        sessions |= {sid for _, sid in before.values()}
        print(f"scripts/run started {len(before)} processes: {sorted(set(n for n, _ in before.values()))}")

        signo = None if args.signal == "QUIT" else getattr(signal, "SIG" + args.signal)
        if args.signal == "QUIT":
            quit_from_tray(mark)
        elif args.signal == "INT":
            os.killpg(run.pid, signo)  # Ctrl+C: the terminal's foreground process group
        else:
            os.kill(run.pid, signo)
        try:
            status = run.wait(timeout=END_DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure(f"scripts/run still runs {END_DEADLINE} s after {args.signal}")
        reader.join(5)

        left = started_by_run(mark, sessions)
        leftovers = []
        for root, dirs, files in os.walk(scratch):
            leftovers += [os.path.relpath(os.path.join(root, n), scratch) for n in dirs + files]
        kept = open(settings).read() if os.path.exists(settings) else None
        print(f"{args.signal}: scripts/run exited with status {status}; {len(left)} of its processes left; "
              f"{len(leftovers)} entries left in its temporary folder; settings kept: {kept == SETTINGS}")
        problems = []
        if left:
            problems.append(f"still running: {sorted(f'{name} ({pid})' for pid, (name, _) in left.items())}")
        if leftovers:
            problems.append(f"left in the temporary folder: {sorted(leftovers)[:10]}")
        if kept != SETTINGS:
            problems.append(f"the settings file holds {kept!r}")
        if signo is not None and status != 128 + signo:
            problems.append(f"scripts/run exited with status {status}, not {128 + signo}")
        if problems:
            raise Failure("; ".join(problems))
        return 0
    except Failure:
        with lock:
            print("----- scripts/run said:\n" + "\n".join(output[-200:]), file=sys.stderr)
        raise
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        for pid in started_by_run(mark, sessions):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        page.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--signal", choices=["TERM", "INT", "HUP", "QUIT"], required=True)
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    tmp = tempfile.mkdtemp(prefix="mc-run-script-")
    began = time.monotonic()
    try:
        status = run_case(args, tmp)
        if status == 0:
            print(f"scripts/run ended by {args.signal}: passed in {time.monotonic() - began:.1f} s")
        return status
    except (Failure, OSError, subprocess.SubprocessError, dbus.DBusException) as error:
        print(f"scripts/run ended by {args.signal}: FAILED after {time.monotonic() - began:.1f} s: {error}",
              file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
