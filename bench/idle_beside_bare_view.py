#!/usr/bin/python3
"""The programs bench_idle_beside_bare_view measures, on one private desktop (run it on
tests/integration/scripts/run_with_desktop.sh): the stack of the end-to-end test (a BlueZ
stand-in mouse on a private system bus, the back-end and speech stand-ins and the home page on
loopback) and, one at a time, either the application with the mouse connected or the bare web
view (bench/bare_web_view) loading the same home page. Each program starts with a home,
configuration, cache and runtime folder of its own, made for it, and the same environment.

Prints "ready" once the stack is up. Then reads commands on stdin, one a line:
  app PATH   -> starts the application PATH; once its home page has loaded in a window of real
                size, it listens to the mouse's command characteristic, the page has had the
                connected status (it posts the resolution then), and the mouse has answered the
                serial request as a standard-edition mouse does (one serial frame: the request
                stops, the 40 s heartbeat starts) and the page has had that serial number, one
                JSON line {"pid": N}. A mouse that never answered would leave the application
                asking every 2 s, which no real mouse does.
  bare PATH  -> starts the bare view PATH on the home page; once the page has loaded in a window
                of real size, one JSON line {"pid": N}.
  stop       -> ends the program started last and every process under it, by their ids; one
                JSON line {"stopped": EXIT_STATUS}.
A failure prints one JSON line {"error": WHAT} and ends the driver. Ends (and ends everything it
started) at the end of stdin.

Usage: idle_beside_bare_view.py --source-dir REPO
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration", "e2e")
sys.path.insert(0, E2E)
import e2e_test as e2e  # noqa: E402

SERIAL_REQUEST = "0a032600000000000000"
START_SECONDS = 120  # for a program to be ready on a loaded machine
STOP_SECONDS = 30  # for a program and its web processes to end


def descendants(root):
    """The process ids under `root` (not `root` itself)."""
    children = {}
    for pid, _, fields in e2e.process_stats():
        children.setdefault(int(fields[1]), []).append(pid)
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def serial_frame(source):
    """A standard-edition mouse's answer to the serial request: one serial frame (bytes 0 and 1
    0x0A, an 8-byte chunk, a 6-byte trailer) whose chunk, descrambled with the application's
    serial key, reads 11 22 33 ... 88 (not the customer edition's code); and the serial number
    the application makes of it (the chunk in upper-case hex)."""
    key = os.environ.get("MC_SERIAL_KEY")
    if not key:
        with open(os.path.join(source, "resources", "settings.json")) as f:
            key = json.load(f)["serial_key"]
    key = key.encode()
    chunk = bytes(0x11 * (i + 1) ^ key[i % len(key)] for i in range(8))
    if chunk[0] == 0x99:  # byte 2 of the frame 0x99 would make it a command frame
        raise e2e.Failure("the serial key makes the serial frame a command frame")
    return bytes([0x0A, 0x0A]) + chunk + bytes(6), chunk.hex().upper()


class Stack:
    def __init__(self, source, tmp, procs):
        self.source, self.tmp, self.procs = source, tmp, procs
        sysbus = procs.start("system-bus", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                             stdout=subprocess.PIPE)
        self.sysbus = e2e.read_line(sysbus, "the private system bus")
        bluez = procs.start("bluez-standin", ["/usr/bin/python3", f"{source}/tests/integration/bluez/bluez_standin.py",
                                              self.sysbus], stdout=subprocess.PIPE)
        if e2e.read_line(bluez, "the BlueZ stand-in") != "READY":
            raise e2e.Failure("the BlueZ stand-in did not say READY")
        self.mouse = e2e.Mouse(self.sysbus)
        self.mouse.set_up()
        speech_dir = os.path.join(tmp, "speech")
        os.mkdir(speech_dir)
        speech = procs.start("speech-standin", ["/usr/bin/python3", f"{source}/tests/integration/speech/speech_standin.py",
                                                "--dir", speech_dir, "--app-id", e2e.APP_ID,
                                                "--dictation-text", e2e.DICTATED], stdout=subprocess.PIPE)
        self.ports = json.loads(e2e.read_line(speech, "the speech stand-in", timeout=60))
        self.page = e2e.PageServer(os.path.join(source, "tests/data/e2e/index.html"))
        procs.on_stop = self.page.stop
        self.started = 0
        self.current = None

    def env(self):
        """The environment of the next program: a home of its own, everything else shared."""
        self.started += 1
        home = os.path.join(self.tmp, f"program-{self.started}")
        os.mkdir(home)
        ports = self.ports
        return e2e.application_env(home, self.source, self.sysbus, self.page.origin,
                                   MC_TLS_CA_FILE=ports["ca"],
                                   MC_BACKEND_ROOT_URL=f"https://127.0.0.1:{ports['backend']}/ok/",
                                   MC_BACKEND_APP_ID=e2e.APP_ID,
                                   MC_SPEECH_DICTATION_HOST=f"127.0.0.1:{ports['wss']}",
                                   MC_UDEV_RULES_DIRS=os.path.join(self.source, "resources"))

    def loaded_since(self, before):
        return [r for r in self.page.reports[before:] if r["name"] in ("load", "resize", "sendUpdateInfo")
                and r["width"] >= 400 and r["height"] >= 300]

    def start(self, kind, path):
        if self.current:
            raise e2e.Failure("a program is still running")
        reports = len(self.page.reports)
        settings = len(self.page.calls("posted sendsettings"))
        listens = len(self.listening())
        writes = len(self.mouse.writes())
        updates = len(self.page.calls("sendUpdateInfo"))
        env = self.env()
        if kind == "app":
            proc = self.procs.start(f"app-{self.started}", [path], env=env)
        else:
            proc = self.procs.start(f"bare-{self.started}", [path, self.page.origin + "/"], env=env)
        self.current = proc

        def checked(condition):
            return e2e.while_running(proc, condition)

        e2e.wait_for("the home page in a window of real size", checked(lambda: self.loaded_since(reports)),
                     START_SECONDS)
        if kind == "app":
            e2e.wait_for("the application to listen to the command characteristic",
                         checked(lambda: len(self.listening()) > listens), START_SECONDS)
            e2e.wait_for("the page to post sendsettings",
                         checked(lambda: len(self.page.calls("posted sendsettings")) > settings), START_SECONDS)
            e2e.wait_for("the serial request", checked(lambda: SERIAL_REQUEST in self.mouse.writes()[writes:]),
                         START_SECONDS)
            frame, serial = serial_frame(self.source)
            self.mouse.notify(frame)
            e2e.wait_for(f"the page to have the serial number {serial}",
                         checked(lambda: [r for r in self.page.calls("sendUpdateInfo")[updates:]
                                          if serial in json.dumps(r["args"])]), START_SECONDS)
        return {"pid": proc.pid}

    def listening(self):
        return [c for c in self.mouse.calls() if c["method"] == "StartNotify" and c["path"] == e2e.COMMAND_CHRC]

    def stop(self):
        proc, self.current = self.current, None
        if not proc:
            raise e2e.Failure("no program is running")
        under = descendants(proc.pid)
        proc.terminate()
        try:
            proc.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            print(f"pid {proc.pid} did not end on SIGTERM within {STOP_SECONDS} s; killed", file=sys.stderr)
            proc.kill()
            proc.wait()
        # Its web processes end once it has gone; the next program starts only after them.
        deadline = time.monotonic() + STOP_SECONDS
        while any(e2e.running(p) for p in under) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in under:
            if e2e.running(pid):
                print(f"pid {pid} (under {proc.pid}) still ran {STOP_SECONDS} s after it; killed", file=sys.stderr)
                os.kill(pid, signal.SIGKILL)
        return {"stopped": proc.returncode}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="mc-bench-idle-")
    procs = e2e.Processes(tmp)
    status = 1
    try:
        stack = Stack(args.source_dir, tmp, procs)
        print("ready", flush=True)
        for line in sys.stdin:
            words = line.split(maxsplit=1)
            if not words:
                continue
            if words[0] in ("app", "bare") and len(words) == 2:
                reply = stack.start(words[0], words[1].strip())
            elif words[0] == "stop":
                reply = stack.stop()
            else:
                raise e2e.Failure(f"unknown command {line.strip()!r}")
            print(json.dumps(reply), flush=True)
        status = 0
    except (e2e.Failure, e2e.dbus.DBusException, subprocess.CalledProcessError, OSError, ValueError,
            KeyError) as error:
        print(f"idle beside bare view: FAILED: {error}", file=sys.stderr)
        print(json.dumps({"error": str(error)}), flush=True)
    finally:
        procs.finish(status != 0)
        shutil.rmtree(tmp, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
