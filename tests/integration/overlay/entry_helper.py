#!/usr/bin/python3
"""A window with one text entry that takes the keyboard focus, for the typing tests.

Prints "ready" once its window is active and the entry has the focus. Then reads commands on
stdin, one a line, and answers each with one JSON line on stdout:
  state  -> {"text", "active", "focus", "activations", "keys": [[name, state, send_event], ...],
             "changed_ns": CLOCK_MONOTONIC instant of the entry's last change, in ns (0: none)}
  clear  -> empties the entry and the key log, answers the state
  busy S -> from now on the program is busy for S seconds before it handles each paste chord
            (Control+V), as a heavy editor is; answers the state
"""
import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

GLib.set_prgname("McEntryHelper")
Gdk.set_program_class("McEntryHelper")

window = Gtk.Window(title="entry helper")
window.set_default_size(300, 60)
entry = Gtk.Entry()
window.add(entry)
activations = 0
changed_ns = 0
keys = []
announced = False
busy = 0.0
MASK = (Gdk.ModifierType.SHIFT_MASK | Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.MOD1_MASK
        | Gdk.ModifierType.MOD4_MASK)


def on_activate(_entry):
    global activations
    activations += 1


def on_changed(_entry):
    global changed_ns
    changed_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def on_key(_widget, event):
    keys.append([Gdk.keyval_name(event.keyval), int(event.state & MASK), bool(event.send_event)])
    if busy and Gdk.keyval_name(event.keyval) in ("v", "V") and event.state & Gdk.ModifierType.CONTROL_MASK:
        time.sleep(busy)  # the paste's request for the clipboard comes after this
    return False


def state():
    return {"text": entry.get_text(), "active": window.is_active(), "focus": entry.has_focus(),
            "activations": activations, "keys": keys, "changed_ns": changed_ns}


def answer(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def check_ready():
    global announced
    if not announced and window.is_active() and entry.has_focus():
        announced = True
        sys.stdout.write("ready\n")
        sys.stdout.flush()
    return not announced


def on_stdin(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    command = line.strip()
    if command.startswith("busy "):
        global busy
        busy = float(command.split()[1])
    if command == "clear":
        entry.set_text("")
        del keys[:]
    answer(state())
    return True


entry.connect("activate", on_activate)
entry.connect("changed", on_changed)
window.connect("key-press-event", on_key)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()
GLib.timeout_add(20, check_ready)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
Gtk.main()
