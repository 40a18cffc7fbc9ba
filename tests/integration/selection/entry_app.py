#!/usr/bin/python3
# A GTK 3 window with one text entry, driven over stdin:
#   select <start> <end>   select characters start..end of the entry
#   text <words...>        replace the entry's text (nothing selected afterwards)
#   report                 change nothing
#   value                  change nothing; answer "value <times activated> <text>" at once
# It answers each other command, and its start, with "ok <selected text>" once the change is
# visible.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="entry app")
window.set_default_size(400, 120)
entry = Gtk.Entry()
entry.set_text("hello selected world")
window.add(entry)
activations = 0


def on_activate(_entry):
    global activations
    activations += 1


def answer():
    bounds = entry.get_selection_bounds()
    selected = entry.get_text()[bounds[0]:bounds[1]] if bounds else ""
    print("ok " + selected, flush=True)
    return False


def on_command(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if words[0] == "value":
        print("value %d %s" % (activations, entry.get_text()), flush=True)
        return True
    if words[0] == "select":
        entry.select_region(int(words[1]), int(words[2]))
    elif words[0] == "text":
        entry.set_text(" ".join(words[1:]))
        entry.set_position(-1)
    GLib.timeout_add(200, answer)
    return True


def on_focus(widget, event):
    if not getattr(on_focus, "done", False):
        on_focus.done = True
        entry.grab_focus()
        entry.select_region(6, 14)
        GLib.timeout_add(300, answer)
    return False


window.connect("focus-in-event", on_focus)
entry.connect("activate", on_activate)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_command)
window.show_all()
window.present()
Gtk.main()
