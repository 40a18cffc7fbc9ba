#!/usr/bin/python3
"""The running application outlives its buses: a bus daemon that stops and starts again on the
same address ends nothing, and the mouse is connected again over Bluetooth.

Runs on a private desktop (run_with_desktop.sh: Xvfb, a window manager, a private session bus and
the accessibility bus). The application is started once per case, with a private D-Bus bus as
its system bus and the BlueZ stand-in on it playing an adapter and a connected mouse; once the
mouse is connected (the application listens to its command characteristic and sends it the
serial request every 2 s), one bus daemon is stopped and started again on the same address:
  - the system bus, with BlueZ reached on the system bus (no address of its own);
  - the system bus, with BlueZ reached at an explicit address (the bluez_bus_address setting);
  - the application's session bus (a private one, so that the desktop's stays).
After a system bus restart a new stand-in registers the mouse on the new bus, as bluetoothd does.
The application must still run well after the bus went away, and the mouse must be connected
again within a few seconds: the application listens to it again and writes to it.

One more case starts the application while its system bus hangs (a peer at the bus's socket that
accepts every connection and never answers): the home page must show in the main window without
waiting for the bus (the peer notes which processes it holds: the web processes connect too),
stderr must say once, after a few seconds and not before, that
the bus did not answer, and once a working bus with the stand-in takes the socket over (the hung
connections stay open), the mouse must be connected within a few seconds.

Usage: bus_restart_test.py --app BINARY --source-dir REPO
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import (DEAD, Failure, Mouse, PageServer, Processes, application_arguments,  # noqa: E402
                      application_env, cases_summary, never, read_line, wait_for, while_running)

SERIAL_REQUEST = "0a032600000000000000"
START_DEADLINE = 60  # seconds for the application to start and connect the mouse
RECONNECT_DEADLINE = 10  # seconds from the bus coming back to the mouse connected again
AWAY = 2.0  # seconds a bus stays away before it starts again
SURVIVAL = 6.0  # seconds the application must still run after the bus went away
# Seconds from the start to the home page in its window, whatever the bus does. Generous: with
# busy loops on every core beside other desktop tests a start takes two to three times as long,
# and a start that waited for the hung bus would never show the page at all.
WINDOW_DEADLINE = 60
WARN_AFTER = 5.0  # seconds after start-up before a missing system bus is said
MISSING_BUS = "no system bus"  # what the application's warning says

# case, which bus restarts, whether BlueZ is reached at an explicit address
CASES = [
    ("system bus, BlueZ on the system bus", "system", False),
    ("system bus, BlueZ at an explicit address", "system", True),
    ("session bus", "session", True),
]


class Bus:
    """A bus daemon listening on a socket file, stopped and started again on the same address."""

    def __init__(self, procs, name, path):
        self.procs = procs
        self.name = name
        self.address = f"unix:path={path}"
        self.proc = None
        self.runs = 0

    def start(self):
        self.runs += 1
        self.proc = self.procs.start(f"{self.name}-{self.runs}",
                                     ["dbus-daemon", "--session", "--nofork", f"--address={self.address}",
                                      "--print-address"], stdout=subprocess.PIPE)
        if not read_line(self.proc, f"the {self.name}").startswith(self.address + ","):
            raise Failure(f"the {self.name} did not listen on {self.address}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class StandIn:
    """The BlueZ stand-in on a bus with the mouse registered: adapter, device, GATT objects."""

    def __init__(self, procs, source, bus, run):
        self.proc = procs.start(f"bluez-standin-{run}",
                                ["/usr/bin/python3", f"{source}/tests/integration/bluez/bluez_standin.py",
                                 bus.address], stdout=subprocess.PIPE)
        if read_line(self.proc, "the BlueZ stand-in") != "READY":
            raise Failure("the BlueZ stand-in did not say READY")
        self.mouse = Mouse(bus.address)
        self.mouse.set_up()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def peer_name(conn):
    """The program name of the process at the other end of a Unix socket."""
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    pid = struct.unpack("3i", creds)[0]
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return f"pid {pid}"


def print_stacks(pid):
    """The threads of the application and its web processes that wait on a bus, to stderr: what
    holds up a start that should not wait (gdb, where installed)."""
    if not shutil.which("gdb"):
        return
    pids = [pid]
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    pids.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    for p in pids:
        try:
            out = subprocess.run(["gdb", "-p", str(p), "-batch", "-ex", "thread apply all bt 30"],
                                 capture_output=True, text=True, timeout=120).stdout
        except (OSError, subprocess.TimeoutExpired) as error:
            out = str(error)
        threads = [t for t in out.split("\nThread ") if re.search(r"dbus|bus_get|initable", t, re.I)]
        print(f"--- process {p}: threads on a bus\n" + "\nThread ".join(threads), file=sys.stderr)


def missing_bus_lines(tmp):
    with open(os.path.join(tmp, "mousecompanion.log"), "rb") as f:
        return [line for line in f.read().decode(errors="replace").splitlines() if MISSING_BUS in line]


class HungBus:
    """A peer at a bus's socket file that accepts every connection and never answers, holding what
    it accepted until close(); unbind() takes the socket file away for a working bus."""

    def __init__(self, path):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        self.listener.settimeout(0.05)
        self.held = []
        self.peers = []  # the program name of each process that connected, in order
        self.closing = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
                self.held.append(conn)
                self.peers.append(peer_name(conn))
            except socket.timeout:
                continue
            except OSError:
                return

    def unbind(self):
        os.unlink(self.path)

    def close(self):
        self.closing = True
        self.thread.join(timeout=5)
        self.listener.close()
        for conn in self.held:
            conn.close()


def glib_complaints(args, tmp, app):
    """Lines of GLib warnings of the application's own process in its log (its web processes
    write to the same log). GLib names a process "process" until it has a program name."""
    name = re.escape(os.path.basename(args.app))
    own = re.compile(rf"^\((?:{name}|process):{app.pid}\): GLib(-GIO|-GObject)?-(CRITICAL|WARNING)")
    with open(os.path.join(tmp, "mousecompanion.log"), "rb") as f:
        return [line for line in f.read().decode(errors="replace").splitlines() if own.search(line)]


def run_hung_start(args, tmp, procs):
    """The application started while its system bus hangs; the seconds to its window, and from
    the working bus to the mouse connected."""
    source = args.source_dir
    path = os.path.join(tmp, "system_bus_socket")
    hung = HungBus(path)
    page = PageServer(os.path.join(source, "tests/data/e2e/index.html"))
    try:
        env = application_env(tmp, source, f"unix:path={path}", page.origin)
        del env["MC_BLUEZ_BUS_ADDRESS"]  # BlueZ on the system bus
        started = time.monotonic()
        app = procs.start("mousecompanion", [args.app], env=env)
        try:
            wait_for("the home page in a window of real size while the system bus hangs",
                     while_running(app, lambda: [r for r in page.reports
                                                 if r["name"] in ("load", "resize", "sendUpdateInfo")
                                                 and r["width"] >= 400 and r["height"] >= 300]), WINDOW_DEADLINE)
        except Failure:
            print("connections to the hung bus by process:", hung.peers, file=sys.stderr)
            print_stacks(app.pid)
            raise
        window = time.monotonic() - started
        wait_for("the application to try the hung bus", while_running(app, lambda: hung.held), 10)
        said = wait_for("a warning that the system bus is missing", while_running(app, lambda: missing_bus_lines(tmp)),
                        WARN_AFTER + 30)
        warned = time.monotonic() - started
        if warned < WARN_AFTER:
            raise Failure(f"the missing system bus was said {warned:.1f} s after the start, before it had a chance")
        if "did not answer" not in said[0]:
            raise Failure("the warning does not give the reason: " + said[0])
        # Who tried the hung bus (the web processes' GIO watchers do too, in threads of their own,
        # without a deadline); the home page above showed all the same.
        tried = {name: hung.peers.count(name) for name in sorted(set(hung.peers))}
        print(f"connections to the hung bus by process: {tried}; warned after {warned:.1f} s")

        hung.unbind()  # what it accepted stays open and silent
        system_bus = Bus(procs, "system-bus", path)
        system_bus.start()
        standin = StandIn(procs, source, system_bus, 1)
        back = time.monotonic()
        wait_for("the mouse connected over Bluetooth once a working bus took over",
                 while_running(app, lambda: standin.mouse.notifying() and SERIAL_REQUEST in standin.mouse.writes()),
                 RECONNECT_DEADLINE)
        linked = time.monotonic() - back
        said = missing_bus_lines(tmp)
        if len(said) != 1:
            raise Failure("the missing system bus was said %d times:\n%s" % (len(said), "\n".join(said)))
        complaints = glib_complaints(args, tmp, app)
        if complaints:
            raise Failure("the application's log holds " + "\n".join(complaints))
        return window, linked
    finally:
        page.stop()
        hung.close()


def run_case(args, tmp, procs, restarting, explicit):
    """One application through one bus restart; after a system bus restart, the seconds from the
    bus coming back to the application listening to the mouse again."""
    source = args.source_dir
    system_bus = Bus(procs, "system-bus", os.path.join(tmp, "system_bus_socket"))
    system_bus.start()
    standin = StandIn(procs, source, system_bus, 1)
    env = application_env(tmp, source, system_bus.address, f"http://{DEAD}")
    if not explicit:
        del env["MC_BLUEZ_BUS_ADDRESS"]  # BlueZ on the system bus
    session_bus = None
    if restarting == "session":
        session_bus = Bus(procs, "session-bus", os.path.join(tmp, "session_bus_socket"))
        session_bus.start()
        env["DBUS_SESSION_BUS_ADDRESS"] = session_bus.address
    app = procs.start("mousecompanion", [args.app], env=env)

    mouse = standin.mouse
    wait_for("the mouse connected over Bluetooth",
             while_running(app, lambda: mouse.notifying() and SERIAL_REQUEST in mouse.writes()), START_DEADLINE)

    went = time.monotonic()
    if restarting == "system":
        system_bus.stop()
        standin.stop()
        never("the application exited while there was no system bus", lambda: app.poll() is not None, AWAY)
        system_bus.start()
        standin = StandIn(procs, source, system_bus, 2)
        writes_before = 0
    else:
        writes_before = len(standin.mouse.writes())
        session_bus.stop()
        never("the application exited while there was no session bus", lambda: app.poll() is not None, AWAY)
        session_bus.start()
    back = time.monotonic()
    wait_for("the application to listen to the mouse again", while_running(app, standin.mouse.notifying),
             RECONNECT_DEADLINE)
    listening = time.monotonic() - back
    wait_for("a command frame at the mouse after the restart",
             while_running(app, lambda: SERIAL_REQUEST in standin.mouse.writes()[writes_before:]), RECONNECT_DEADLINE)
    never(f"the application exited after the {restarting} bus went away", lambda: app.poll() is not None,
          max(0.0, went + SURVIVAL - time.monotonic()))
    standin.mouse.notify(bytes(16))  # fails when the application no longer listens
    # A working bus is said to be missing only when it took more than a few seconds to answer
    # (a starved machine); shown, not failed on.
    for line in missing_bus_lines(tmp):
        print("said of a working system bus:", line)
    # Nothing went wrong inside: no warning of GLib in the application's own process about the
    # connections let go and made anew.
    complaints = glib_complaints(args, tmp, app)
    if complaints:
        raise Failure("the application's log holds " + "\n".join(complaints))
    return listening if restarting == "system" else None


def main():
    args = application_arguments().parse_args()
    failed = 0
    for name, restarting, explicit in CASES:
        tmp = tempfile.mkdtemp(prefix="mc-bus-")
        procs = Processes(tmp)
        began = time.monotonic()
        try:
            with procs.supervised(lambda: None):
                seconds = run_case(args, tmp, procs, restarting, explicit)
            again = f" (listening to the mouse again {seconds:.2f} s after the bus came back)" if seconds else ""
            print(f"{name}: passed in {time.monotonic() - began:.1f} s{again}")
        except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired, dbus.DBusException, OSError) \
                as error:
            failed += 1
            print(f"{name}: FAILED after {time.monotonic() - began:.1f} s: {error}", file=sys.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    name = "system bus that hangs at start-up"
    tmp = tempfile.mkdtemp(prefix="mc-bus-")
    procs = Processes(tmp)
    began = time.monotonic()
    try:
        with procs.supervised(lambda: None):
            window, linked = run_hung_start(args, tmp, procs)
        print(f"{name}: passed in {time.monotonic() - began:.1f} s (window after {window:.2f} s, "
              f"mouse connected {linked:.2f} s after a working bus took over)")
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired, dbus.DBusException, OSError) as error:
        failed += 1
        print(f"{name}: FAILED after {time.monotonic() - began:.1f} s: {error}", file=sys.stderr)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return cases_summary(len(CASES) + 1, failed)


if __name__ == "__main__":
    sys.exit(main())
