"""Reading the application's widgets through the accessibility bus (AT-SPI), for the desktop
tests that run the built application."""
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def children(node):
    """The node's children as the bus lists them now; none of a node that went away meanwhile
    (a window the application destroys while it is being read)."""
    try:
        return [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except GLib.Error:
        return []


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def settled(condition):
    """`condition` for wait_for, taking a node that went away while it was read as "not yet"."""
    def check():
        try:
            return condition()
        except GLib.Error:
            return None
    return check
