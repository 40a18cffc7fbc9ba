#!/bin/sh
# Runs a command on a private desktop: its own D-Bus session, an Xvfb display (1440x900), a window
# manager and the accessibility bus. Every process started here is ended by its process id; the
# command's exit status is returned.
#   run_with_desktop.sh [--no-wm] COMMAND [ARGS...]
# --no-wm leaves the window manager out (matchbox makes every window full-screen, which a test
# of window geometry cannot have).
set -u
wm=1
if [ "${1:-}" = "--no-wm" ]; then wm=0; shift; fi
if [ -z "${MC_PRIVATE_SESSION:-}" ]; then
    if [ $wm = 0 ]; then set -- --no-wm "$@"; fi
    exec env MC_PRIVATE_SESSION=1 dbus-run-session -- "$0" "$@"
fi
tmp=$(mktemp -d)
export XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset NO_AT_BRIDGE
export GTK_A11Y=atspi

pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null; done
    for pid in $pids; do wait "$pid" 2>/dev/null; done
    rm -rf "$tmp"
}
trap cleanup EXIT

exec 3>"$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids="$pids $!"
exec 3>&-
i=0
while [ ! -s "$tmp/displayfd" ]; do
    i=$((i + 1)); [ "$i" -gt 600 ] && { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
    sleep 0.05
done
export DISPLAY=":$(head -n1 "$tmp/displayfd")"

if [ $wm = 1 ]; then
    matchbox-window-manager -use_titlebar no >"$tmp/wm.log" 2>&1 &
    pids="$pids $!"
    # Up once it announces itself on the root window.
    i=0
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
        i=$((i + 1)); [ "$i" -gt 600 ] && { echo "the window manager did not start" >&2; cat "$tmp/wm.log" >&2; exit 1; }
        sleep 0.05
    done
fi

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$tmp/atspi.log" 2>&1 &
pids="$pids $!"
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true; do
    i=$((i + 1)); [ "$i" -gt 600 ] && { echo "accessibility bus did not start" >&2; cat "$tmp/atspi.log" >&2; exit 1; }
    sleep 0.05
done

"$@"
