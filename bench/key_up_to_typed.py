#!/usr/bin/python3
"""The running application for bench_key_up_to_typed: the stack of the end-to-end test (a BlueZ
stand-in mouse on a private system bus, the back-end and speech stand-ins and the home page on
loopback, a text entry of another program with the focus) around the given application binary.
Run it on a private desktop (tests/integration/scripts/run_with_desktop.sh).

Prints "ready" once the mouse is connected and the entry has the focus. Then reads commands on
stdin, one a line:
  dictate -> one dictation: voice key down, SBC audio at the mouse's pace until the speech
             service hears it, voice key up followed at once by the rest of the mouse's audio; once the dictated text is in the entry, one JSON line
             with the CLOCK_MONOTONIC instants (ns) of the key-up notification ("key_up"), of the
             end frame's arrival at the speech service ("end_frame") and of the entry's change to
             the text ("typed"), and the entry's text ("text").
Ends (and ends everything it started) at the end of stdin.

Usage: key_up_to_typed.py --app BINARY --source-dir REPO
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration", "e2e")
sys.path.insert(0, E2E)
import e2e_test as e2e  # noqa: E402

AUDIO_BEFORE_KEY_UP = 0.5  # seconds of audio the service hears before the key goes up
FLUSHED_VALUES = 5  # SBC values the mouse sends right after the key-up, flushing its buffer


def monotonic_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def events(speech_dir):
    """The speech stand-in's events so far; a last line still being written is left for later."""
    out = []
    with open(os.path.join(speech_dir, "events.jsonl")) as f:
        for line in f:
            if not line.endswith("\n"):
                break
            out.append(json.loads(line))
    return out


def start(args, tmp, procs):
    """The stack around the application; returns what a dictation needs."""
    source = args.source_dir
    sbc, reference = e2e.make_audio(tmp)
    values = e2e.ble_values(sbc)
    value_seconds = [len(v) / (len(sbc) / (len(reference) / 2 / 16000)) for v in values]

    sysbus = procs.start("system-bus", ["dbus-daemon", "--session", "--nofork", "--print-address"],
                         stdout=subprocess.PIPE)
    sysbus_address = e2e.read_line(sysbus, "the private system bus")
    bluez = procs.start("bluez-standin", ["/usr/bin/python3", f"{source}/tests/integration/bluez/bluez_standin.py",
                                          sysbus_address], stdout=subprocess.PIPE)
    if e2e.read_line(bluez, "the BlueZ stand-in") != "READY":
        raise e2e.Failure("the BlueZ stand-in did not say READY")
    mouse = e2e.Mouse(sysbus_address)
    mouse.set_up()

    speech_dir = os.path.join(tmp, "speech")
    os.mkdir(speech_dir)
    speech = procs.start("speech-standin", ["/usr/bin/python3", f"{source}/tests/integration/speech/speech_standin.py",
                                            "--dir", speech_dir, "--app-id", e2e.APP_ID,
                                            "--dictation-text", e2e.DICTATED], stdout=subprocess.PIPE)
    ports = json.loads(e2e.read_line(speech, "the speech stand-in", timeout=60))
    page = e2e.PageServer(os.path.join(source, "tests/data/e2e/index.html"))
    procs.on_stop = page.stop

    env = e2e.application_env(tmp, source, sysbus_address, page.origin,
                              MC_TLS_CA_FILE=ports["ca"],
                              MC_BACKEND_ROOT_URL=f"https://127.0.0.1:{ports['backend']}/ok/",
                              MC_BACKEND_APP_ID=e2e.APP_ID,
                              MC_SPEECH_DICTATION_HOST=f"127.0.0.1:{ports['wss']}",
                              # Where a build that asks for the receiver's udev rule finds it.
                              MC_UDEV_RULES_DIRS=os.path.join(source, "resources"))
    app = procs.start("mousecompanion", [args.app], env=env)

    def checked(condition):
        return e2e.while_running(app, condition)

    # As in the end-to-end test: the home page in its window, the mouse connected, then the
    # entry takes the focus.
    e2e.wait_for("the home page in a window of real size",
                 checked(lambda: [r for r in page.reports if r["name"] in ("load", "resize", "sendUpdateInfo")
                                  and r["width"] >= 400 and r["height"] >= 300]), 60)
    e2e.wait_for("the application to listen to the command characteristic", checked(mouse.notifying), 30)
    e2e.wait_for("the page to post sendsettings", checked(lambda: page.calls("posted sendsettings")), 30)
    helper = procs.start("entry-helper", ["/usr/bin/python3", f"{source}/tests/integration/overlay/entry_helper.py"],
                         env=dict(env, GSETTINGS_BACKEND="memory"), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if e2e.read_line(helper, "the entry helper") != "ready":
        raise e2e.Failure("the entry helper did not take the focus")
    return {"mouse": mouse, "entry": e2e.Entry(helper), "speech_dir": speech_dir, "values": values,
            "value_seconds": value_seconds, "checked": checked}


def dictate(stack):
    mouse, entry, speech_dir, checked = stack["mouse"], stack["entry"], stack["speech_dir"], stack["checked"]
    entry.proc.stdin.write(b"clear\n")
    entry.proc.stdin.flush()
    e2e.read_line(entry.proc, "the entry helper")
    before = len(events(speech_dir))

    def new_events(kind):
        return [e for e in events(speech_dir)[before:] if e["kind"] == kind]

    mouse.notify(e2e.key_frame(0x21))
    e2e.wait_for("the dictation socket to open",
                 checked(lambda: [e for e in new_events("ws-open") if e["interface"] == "dictation"]), 20)
    # Audio at the mouse's pace, until the service has heard AUDIO_BEFORE_KEY_UP seconds of it.
    heard = 0.0
    due = time.monotonic()
    n = 0
    deadline = time.monotonic() + 20
    while heard < AUDIO_BEFORE_KEY_UP:
        if time.monotonic() > deadline:
            raise e2e.Failure("the speech service heard no audio")
        i = n % len(stack["values"])
        due += stack["value_seconds"][i]
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        mouse.notify(stack["values"][i])
        n += 1
        heard = sum(e["length"] for e in new_events("frame")) / 32000
    conn = new_events("frame")[0]["conn"]

    key_up = monotonic_ns()
    mouse.notify(e2e.key_frame(0x22))
    for k in range(FLUSHED_VALUES):
        mouse.notify(stack["values"][(n + k) % len(stack["values"])])
    state = e2e.wait_for(f"the entry to hold {e2e.DICTATED!r}",
                         checked(lambda: (lambda s: s if s["text"] == e2e.DICTATED else None)(entry.state())), 20)
    ends = [e for e in new_events("frame") if e["conn"] == conn and e["status"] == 2]
    # The dictation is over once the application has closed its connection.
    e2e.wait_for("the dictation socket to close", checked(lambda: [e for e in new_events("ws-closed")
                                                                   if e["conn"] == conn]), 20)
    return {"key_up": key_up, "end_frame": ends[0]["ns"] if ends else 0, "typed": state["changed_ns"],
            "text": state["text"]}


def main():
    args = e2e.application_arguments().parse_args()
    tmp = tempfile.mkdtemp(prefix="mc-bench-")
    procs = e2e.Processes(tmp)
    status = 1
    try:
        stack = start(args, tmp, procs)
        print("ready", flush=True)
        for line in sys.stdin:
            if line.strip() == "dictate":
                print(json.dumps(dictate(stack)), flush=True)
        status = 0
    except (e2e.Failure, e2e.dbus.DBusException, subprocess.CalledProcessError, OSError, ValueError,
            KeyError) as error:
        print(f"key up to typed: FAILED: {error}", file=sys.stderr)
    finally:
        procs.finish(status != 0)
        shutil.rmtree(tmp, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
