#!/usr/bin/python3
"""The running application end to end, on a private desktop (run by run_with_desktop.sh: Xvfb,
a window manager, a private session bus and the accessibility bus).

Around the real application process this starts, all on this machine:
  - a private D-Bus bus serving as the system bus, with the BlueZ stand-in on it playing an
    adapter and a connected mouse (the vendor service and its command characteristic);
  - the back-end and speech stand-ins on loopback, TLS from a CA made now;
  - the home page server on loopback, to which the fixture page reports its function calls;
  - a GTK text entry in another process that has the keyboard focus.
Then the mouse's voice key goes down, SBC audio of a spoken phrase follows as notifications,
the key comes up; the speech service answers with a final result, and the entry must hold
exactly that text. In the same run the page must get the status with the mouse connected over
Bluetooth, and its "sendsettings" with resolution 1200 must reach the mouse as the command frame.
FFmpeg must not be mapped in the application before the SBC audio, and must be after it (the SBC
decoder loads it with its codec module at the first SBC data).

Usage: e2e_test.py --app BINARY --source-dir REPO
"""
import argparse
import contextlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import dbus

ADAPTER = "/org/bluez/hci0"
MOUSE = ADAPTER + "/dev_C0_11_22_33_44_55"
COMMAND_CHRC = MOUSE + "/service0010/char0011"
COMMAND_UUID = "0783b03e-8535-b5a0-7140-a304d2495cb8"
VENDOR_SERVICE = "0000fff0-0000-1000-8000-00805f9b34fb"
HID_SERVICE = "00001812-0000-1000-8000-00805f9b34fb"
APP_ID = "e2e-app-id"
PHRASE = "please write this down"
DICTATED = "Please write this down."
DPI_1200_FRAME = "0a032220000000000000"
LEAD_IN_SECONDS = 0.4  # silence before the phrase: what may be lost while the socket opens
SBC_FRAME_SAMPLES = 128  # 16 blocks x 8 subbands


class Failure(Exception):
    pass


def wait_for(what, condition, timeout):
    """Polls `condition` until it returns something true or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.05)


def never(what, condition, seconds):
    """Watches `condition` for `seconds` and fails with `what` as soon as it returns something
    true: that something did not happen is known only after a while of not seeing it."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            raise Failure(what)
        if time.monotonic() > deadline:
            return
        time.sleep(0.05)


def application_arguments():
    """The command line every desktop test script takes: the application and the source tree."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--source-dir", required=True)
    return parser


def while_running(app, condition):
    """`condition` for wait_for that fails at once when the application process `app` has exited."""
    def check():
        if app.poll() is not None:
            raise Failure(f"the application exited with status {app.poll()}")
        return condition()
    return check


def cases_summary(total, failed):
    """Prints how many of `total` cases passed; the exit status of the run."""
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


class Processes:
    """Every process this test starts, ended by its process id in reverse order."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.started = []
        self.on_stop = None  # called once every process has stopped

    def start(self, name, argv, env=None, stdin=None, stdout=None):
        log = open(os.path.join(self.logdir, name + ".log"), "wb")
        proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=stdout if stdout else log, stderr=log)
        self.started.append((name, proc, log))
        return proc

    def stop_all(self):
        for name, proc, log in reversed(self.started):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            log.close()

    def finish(self, failed):
        """Stops every process and then calls `on_stop`; prints every log when the run `failed`."""
        self.stop_all()
        if self.on_stop:
            self.on_stop()
        if failed:
            print(self.logs(), file=sys.stderr)

    @contextlib.contextmanager
    def supervised(self, on_stop):
        """Around the block that drives these processes: a Failure in it prints every log while
        they still run; however the block ends, every process stops and then `on_stop` is called."""
        try:
            yield
        except Failure:
            print(self.logs(), file=sys.stderr)
            raise
        finally:
            self.stop_all()
            on_stop()

    def logs(self):
        out = []
        for name, proc, _ in self.started:
            path = os.path.join(self.logdir, name + ".log")
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            out.append(f"----- {name} (exit status {proc.poll()}) -----\n{text[-20000:]}")
        return "\n".join(out)


def read_line(proc, what, timeout=30):
    """The next line of a child's stdout, within a deadline."""
    result = {}

    def reader():
        result["line"] = proc.stdout.readline().decode()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    t.join(timeout)
    if "line" not in result or not result["line"]:
        raise Failure(f"{what} did not start (exit status {proc.poll()})")
    return result["line"].strip()


def run_cases(cases, prefix, title, run, errors):
    """Runs `run(case, tmp)` for each case in a temporary folder of its own (named from `prefix`),
    removed after it; a case that raises one of `errors` failed. Prints each case's outcome under
    `title(case)`, and returns the exit status of the run."""
    failed = 0
    for case in cases:
        tmp = tempfile.mkdtemp(prefix=prefix)
        began = time.monotonic()
        try:
            run(case, tmp)
            print(f"{title(case)}: passed in {time.monotonic() - began:.1f} s")
        except errors as error:
            print(f"{title(case)}: FAILED after {time.monotonic() - began:.1f} s: {error}", file=sys.stderr)
            failed += 1
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return cases_summary(len(cases), failed)


class ReplyHandler(http.server.BaseHTTPRequestHandler):
    """An HTTP/1.1 request handler that logs nothing; reply() sends a whole answer."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class LoopbackServer:
    """Serves requests with `handler` on `host` at `port` (0: a free one), each in a thread of its
    own, until stop()."""

    def __init__(self, handler, host="127.0.0.1", port=0):
        self.httpd = http.server.ThreadingHTTPServer((host, port), handler)
        self.httpd.daemon_threads = True
        self.origin = f"http://{host}:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class PageServer(LoopbackServer):
    """Serves the fixture home page on loopback and keeps what the page reports."""

    def __init__(self, page_file, port=0):
        self.reports = []
        self.lock = threading.Lock()
        server = self

        class Handler(ReplyHandler):
            def do_GET(self):
                if self.path.split("?")[0] == "/":
                    with open(page_file, "rb") as f:
                        return self.reply(200, f.read(), "text/html; charset=utf-8")
                return self.reply(404, b"not found", "text/plain")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/report":
                    with server.lock:
                        server.reports.append(json.loads(body))
                return self.reply(204, b"", "text/plain")

        super().__init__(Handler, port=port)

    def calls(self, name):
        with self.lock:
            return [r for r in self.reports if r["name"] == name]


DEAD = "127.0.0.1:1"  # a closed loopback port: nothing else must be reached


def application_env(tmp, source, sysbus_address, origin, **settings):
    """The environment of the application under test: a home, configuration and runtime
    directory of its own under `tmp`, no sound server of its own, the private system bus, the
    web application at `origin`, and every other host a closed loopback port. `settings` are
    further MC_* settings (for example MC_TLS_CA_FILE=...) that override these."""
    home = os.path.join(tmp, "home")
    env = dict(os.environ)
    for var, sub in (("HOME", ""), ("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                     ("XDG_CACHE_HOME", ".cache"), ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[var] = path
    with open(os.path.join(home, "pulse-client.conf"), "w") as f:
        f.write("autospawn = no\n")
    env.update({
        "DBUS_SYSTEM_BUS_ADDRESS": sysbus_address,
        "MC_BLUEZ_BUS_ADDRESS": sysbus_address,
        "MC_RESOURCE_DIR": os.path.join(source, "resources"),
        "MC_BACKEND_ROOT_URL": f"http://{DEAD}/",
        "MC_SPEECH_DICTATION_HOST": DEAD,
        "MC_SPEECH_MINORITY_HOST": DEAD,
        "MC_SPEECH_REALTIME_HOST": DEAD,
        "MC_WEB_SEARCH_HOST": DEAD,
        "MC_SECOND_SERVICE_HOST": "127.0.0.1",
        "MC_UPDATE_SITE_URL": f"http://{DEAD}/",
        "MC_WEB_APP_ORIGIN": origin,
        "PULSE_CLIENTCONFIG": os.path.join(home, "pulse-client.conf"),
        "GSETTINGS_BACKEND": "memory",
        "GDK_BACKEND": "x11",
    })
    env.update(settings)
    env.pop("NO_AT_BRIDGE", None)
    return env


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_audio(tmp):
    """The phrase after a short silence, as 16 kHz mono SBC (16 blocks, 8 subbands, bitpool 26,
    as the mouse sends it), and what the reference decoder makes of it (s16le)."""
    run(["espeak-ng", "-w", f"{tmp}/phrase.wav", PHRASE])
    run(["sox", f"{tmp}/phrase.wav", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
         f"{tmp}/phrase16k.wav"])
    run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", f"{tmp}/lead.wav",
         "trim", "0", str(LEAD_IN_SECONDS)])
    run(["sox", f"{tmp}/lead.wav", f"{tmp}/phrase16k.wav", f"{tmp}/spoken.au"])
    with open(f"{tmp}/spoken.sbc", "wb") as out:
        subprocess.run(["sbcenc", "-s", "8", "-B", "16", "-b", "26", f"{tmp}/spoken.au"], check=True, stdout=out,
                       stderr=subprocess.PIPE)
    run(["sbcdec", "-f", f"{tmp}/reference.au", f"{tmp}/spoken.sbc"])
    run(["sox", f"{tmp}/reference.au", "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", f"{tmp}/reference.raw"])
    with open(f"{tmp}/spoken.sbc", "rb") as f:
        sbc = f.read()
    with open(f"{tmp}/reference.raw", "rb") as f:
        reference = f.read()
    return sbc, reference


def ble_values(sbc, size=100):
    """The SBC stream cut into notification values anywhere, as the link carries it. A value of
    16 or 128 bytes would be read as something else, so no piece has those lengths."""
    pieces = [sbc[i:i + size] for i in range(0, len(sbc), size)]
    if len(pieces[-1]) in (16, 128):
        pieces[-2:] = [pieces[-2] + pieces[-1][:1], pieces[-1][1:]]
    assert all(len(p) not in (16, 128) for p in pieces)
    return pieces


def key_frame(code, battery=80):
    """A 16-byte command notification of the mouse: byte 1 = 6, byte 2 = 0x99, byte 3 the
    battery level, byte 5 the key code."""
    frame = bytearray(16)
    frame[1], frame[2], frame[3], frame[5] = 0x06, 0x99, battery, code
    return bytes(frame)


class Mouse:
    """The BlueZ stand-in's control interface."""

    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address)
        self.ctl = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.mctest.Control")

    def set_up(self):
        self.ctl.AddAdapter(ADAPTER, True)
        self.connect()

    def connect(self):
        """The mouse, connected to the system, with its vendor service (the adapter must exist)."""
        self.ctl.AddDevice(MOUSE, [HID_SERVICE, VENDOR_SERVICE], True, True)
        self.ctl.AddService(MOUSE + "/service0010", VENDOR_SERVICE)
        self.ctl.AddCharacteristic(COMMAND_CHRC, COMMAND_UUID, ["read", "write-without-response", "notify"],
                                   dbus.ByteArray(b""))

    def calls(self):
        return json.loads(self.ctl.Calls())

    def notifying(self):
        return any(c["method"] == "StartNotify" and c["path"] == COMMAND_CHRC for c in self.calls())

    def writes(self):
        return [c["args"][0] for c in self.calls() if c["method"] == "WriteValue" and c["path"] == COMMAND_CHRC]

    def notify(self, value):
        if not self.ctl.Notify(COMMAND_CHRC, dbus.ByteArray(value)):
            raise Failure("the application no longer listens to the command characteristic")


def mouse_on_private_bus(procs, source):
    """A private system bus with the BlueZ stand-in on it: the bus's address and the mouse."""
    sysbus = procs.start("system-bus", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                         stdout=subprocess.PIPE)
    address = read_line(sysbus, "the private system bus")
    bluez = procs.start("bluez-standin", ["/usr/bin/python3", f"{source}/tests/integration/bluez/bluez_standin.py",
                                          address], stdout=subprocess.PIPE)
    if read_line(bluez, "the BlueZ stand-in") != "READY":
        raise Failure("the BlueZ stand-in did not say READY")
    return address, Mouse(address)


def process_stats():
    """Every process there is now: (process id, name, the fields of its stat after the name)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        yield int(entry), stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()



def running(pid):
    """Whether the process runs (a zombie waiting for its parent to collect it does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"

class Entry:
    """The GTK text entry of another process (entry_helper.py)."""

    def __init__(self, proc):
        self.proc = proc

    def state(self):
        self.proc.stdin.write(b"state\n")
        self.proc.stdin.flush()
        return json.loads(read_line(self.proc, "the entry helper"))


def mapped_files(pid, prefix):
    """The paths of the files the process maps whose names start with `prefix` ("libavcodec.so")."""
    found = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split(None, 5)
            path = fields[5].strip() if len(fields) == 6 else ""
            if os.path.basename(path).startswith(prefix):
                found.add(path)
    return found


def events(speech_dir):
    with open(os.path.join(speech_dir, "events.jsonl")) as f:
        return [json.loads(line) for line in f if line.strip()]


def scenario(args, tmp, procs):
    source = args.source_dir
    sbc, reference = make_audio(tmp)

    # The system bus and the mouse on it.
    sysbus_address, mouse = mouse_on_private_bus(procs, source)
    mouse.set_up()

    # The back end and the speech service.
    speech_dir = os.path.join(tmp, "speech")
    os.mkdir(speech_dir)
    speech = procs.start("speech-standin", ["/usr/bin/python3", f"{source}/tests/integration/speech/speech_standin.py",
                                            "--dir", speech_dir, "--app-id", APP_ID, "--dictation-text", DICTATED],
                         stdout=subprocess.PIPE)
    ports = json.loads(read_line(speech, "the speech stand-in", timeout=60))

    page = PageServer(os.path.join(source, "tests/data/e2e/index.html"))
    procs.on_stop = page.stop
    procs.diagnostics = lambda: ("----- page reports -----\n" + "\n".join(json.dumps(r) for r in page.reports)
                                 + "\n----- calls on the stand-in mouse -----\n"
                                 + "\n".join(json.dumps(c) for c in mouse.calls()))

    # The application, with a home, configuration and runtime directory of its own.
    env = application_env(tmp, source, sysbus_address, page.origin,
                          MC_TLS_CA_FILE=ports["ca"],
                          MC_BACKEND_ROOT_URL=f"https://127.0.0.1:{ports['backend']}/ok/",
                          MC_BACKEND_APP_ID=APP_ID,
                          MC_SPEECH_DICTATION_HOST=f"127.0.0.1:{ports['wss']}")
    app = procs.start("mousecompanion", [args.app], env=env)

    def alive():
        for name, proc, _ in procs.started:
            if name == "mousecompanion" and proc.poll() is not None:
                raise Failure(f"the application exited with status {proc.poll()}")

    def checked(condition):
        def check():
            alive()
            return condition()
        return check

    # The home page shows in the main window (not the permissions page, not only the 1x1 pre-load).
    wait_for("the home page in a window of real size",
             checked(lambda: [r for r in page.reports if r["name"] in ("load", "resize", "sendUpdateInfo")
                              and r["width"] >= 400 and r["height"] >= 300]), 60)

    # The mouse is connected over Bluetooth: the application listens to it and tells the page.
    wait_for("the application to listen to the command characteristic", checked(mouse.notifying), 30)

    def connected_status():
        for r in page.calls("sendUpdateInfo"):
            status = json.loads(r["args"][0])
            if status.get("connected") == 1 and status.get("type") == "ble":
                return status
        return None

    wait_for('the page to receive the status with "connected":1 and "type":"ble"', checked(connected_status), 30)

    # Started, with the mouse connected, but no SBC audio yet: FFmpeg is not in the process.
    ffmpeg = mapped_files(app.pid, "libavcodec.so") | mapped_files(app.pid, "libavutil.so")
    if ffmpeg:
        raise Failure(f"the application maps FFmpeg before any SBC audio came: {sorted(ffmpeg)}")

    # The page's "sendsettings" with resolution 1200 reaches the mouse as the command frame.
    wait_for("the page to post sendsettings", checked(lambda: page.calls("posted sendsettings")), 10)
    wait_for(f"the command frame {DPI_1200_FRAME} at the mouse",
             checked(lambda: DPI_1200_FRAME in mouse.writes()), 10)
    resolution_writes = [w for w in mouse.writes() if w.startswith("0a0322")]
    if set(resolution_writes) != {DPI_1200_FRAME}:
        raise Failure(f"resolution frames other than 1200 reached the mouse: {resolution_writes}")
    write_types = {c["args"][1] for c in mouse.calls() if c["method"] == "WriteValue"}
    if write_types != {"command"}:
        raise Failure(f"writes to a write-without-response characteristic went as {write_types}")

    # A text entry in another application takes the focus.
    helper = procs.start("entry-helper", ["/usr/bin/python3", f"{source}/tests/integration/overlay/entry_helper.py"],
                         env=dict(env, GSETTINGS_BACKEND="memory"), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if read_line(helper, "the entry helper") != "ready":
        raise Failure("the entry helper did not take the focus")
    entry = Entry(helper)

    # Voice key down: the application asks the back end for credentials and opens the dictation.
    mouse.notify(key_frame(0x21))
    wait_for("the dictation socket to open",
             checked(lambda: [e for e in events(speech_dir) if e["kind"] == "ws-open" and e["interface"] == "dictation"]),
             20)

    # The audio, paced as the mouse sends it (one SBC frame per 8 ms of speech).
    values = ble_values(sbc)
    frame_bytes = len(sbc) // (len(reference) // 2 // SBC_FRAME_SAMPLES)
    start = time.monotonic()
    sent = 0
    for value in values:
        due = start + sent / frame_bytes * SBC_FRAME_SAMPLES / 16000
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        mouse.notify(value)
        sent += len(value)
    # Voice key up.
    mouse.notify(key_frame(0x22))

    # The final result is typed into the entry, exactly.
    try:
        wait_for(f"the entry to hold {DICTATED!r}", checked(lambda: entry.state()["text"] == DICTATED), 20)
    except Failure:
        raise Failure(f"the entry holds {entry.state()['text']!r}, not {DICTATED!r}")

    # The speech service heard the phrase: every decoded sample after at most the lead-in,
    # in dictation frames of English that ended with the last-frame status.
    frames = [e for e in events(speech_dir) if e["kind"] == "frame"]
    conns = {e["conn"] for e in frames}
    if len(conns) != 1:
        raise Failure(f"the audio went over {len(conns)} connections")
    with open(os.path.join(speech_dir, f"dictation-{conns.pop()}.pcm"), "rb") as f:
        heard = f.read()
    lead_bytes = int(LEAD_IN_SECONDS * 16000) * 2
    if not heard or not reference.endswith(heard) or len(heard) < len(reference) - lead_bytes:
        raise Failure(f"the service heard {len(heard)} bytes of PCM that are not the last "
                      f"{len(reference) - lead_bytes}..{len(reference)} bytes the reference decoder makes")
    if [e["status"] for e in frames][-1] != 2 or any(e["status"] == 2 for e in frames[:-1]):
        raise Failure(f"the dictation frames' statuses are {[e['status'] for e in frames]}")
    if {e["language"] for e in frames} != {"en_us"}:
        raise Failure(f"the dictation went in {sorted({str(e['language']) for e in frames})}, not en_us")

    # The SBC audio brought FFmpeg in, through the codec module.
    if not mapped_files(app.pid, "libavcodec.so") or not mapped_files(app.pid, "libmc_sbc_ffmpeg.so"):
        raise Failure("the application decoded SBC audio without mapping the SBC codec module and libavcodec")

    # Nothing more is typed; the entry helper kept the focus throughout.
    state = entry.state()
    if state["text"] != DICTATED or not state["active"] or not state["focus"]:
        raise Failure(f"the entry's state at the end: {state}")
    alive()
    return {"values": len(values), "pcm": len(heard), "reference": len(reference)}


def main():
    args = application_arguments().parse_args()
    tmp = tempfile.mkdtemp(prefix="mc-e2e-")
    procs = Processes(tmp)
    procs.diagnostics = None
    began = time.monotonic()
    status = 1
    try:
        result = scenario(args, tmp, procs)
        print(f"end to end: passed in {time.monotonic() - began:.1f} s ({result})")
        status = 0
    except (Failure, subprocess.CalledProcessError, dbus.DBusException, OSError, ValueError, KeyError) as error:
        detail = error.stderr.decode(errors="replace") if isinstance(error, subprocess.CalledProcessError) else ""
        print(f"end to end: FAILED after {time.monotonic() - began:.1f} s: {error} {detail}", file=sys.stderr)
    finally:
        if status != 0 and procs.diagnostics:
            try:
                print(procs.diagnostics(), file=sys.stderr)
            except Exception as error:  # the stand-in may be gone
                print(f"(no diagnostics: {error})", file=sys.stderr)
        procs.finish(status != 0)
        if status != 0:
            speech_events = os.path.join(tmp, "speech", "events.jsonl")
            if os.path.exists(speech_events):
                with open(speech_events) as f:
                    print("----- speech stand-in events -----\n" + f.read()[-20000:], file=sys.stderr)
        shutil.rmtree(tmp, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
