#!/bin/sh
# Runs a command on a private desktop: its own D-Bus session, an Xvfb display (1440x900), a window
# manager and the accessibility bus. Every process started here is ended by its process id; the
# command's exit status is returned.
#   run_with_desktop.sh [--no-wm] COMMAND [ARGS...]
# --no-wm leaves the window manager out (matchbox makes every window full-screen, which a test
# of window geometry cannot have).
#
# The display: Xvfb picks a free number itself (-displayfd) by binding its abstract socket, which
# the kernel grants to one server only, and makes no socket file in /tmp/.X11-unix (-nolisten
# unix): a server in a network namespace of its own (home_view_network) has abstract sockets of
# its own and would otherwise take over the socket file of a neighbour with the same number.
# It never resets (-noreset): by default a server resets when its last client leaves, and drops
# the connections that arrive meanwhile ("can't open display"). Each step waits until the one
# before it answers: the window manager starts once the display has served a client.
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

# started NAME PID: whether the process started here as NAME still runs, for the report.
started() {
    if kill -0 "$2" 2>/dev/null; then echo "$1 (pid $2) is still running"; else echo "$1 (pid $2) has exited"; fi
}

# fail WHAT: ends the run with what the runner knows: the display, which of its processes still
# run, and their logs.
fail() {
    {
        echo "run_with_desktop: $1"
        echo "display: ${DISPLAY:-not known}"
        started Xvfb "$xvfb"
        [ -z "${wm_pid:-}" ] || started "the window manager" "$wm_pid"
        [ -z "${atspi_pid:-}" ] || started "the accessibility bus launcher" "$atspi_pid"
        for log in xvfb wm atspi; do
            [ -s "$tmp/$log.log" ] || continue
            echo "--- $log.log:"
            cat "$tmp/$log.log"
        done
    } >&2
    exit 1
}

# wait_until SECONDS WHAT CHECK [ARGS...]: polls CHECK until it succeeds; fails the run after
# SECONDS with WHAT. A CHECK may end the run itself (a process it waits on has exited).
wait_until() {
    seconds=$1 what=$2
    shift 2
    end=$(($(date +%s) + seconds))
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || fail "$what (waited $seconds s)"
        sleep 0.05
    done
}

# alive NAME PID: ends the run when the process has exited.
alive() {
    kill -0 "$2" 2>/dev/null || fail "$1 exited"
}

exec 3>"$tmp/displayfd"
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -nolisten unix -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
pids="$pids $xvfb"
exec 3>&-

display_named() {
    alive Xvfb "$xvfb"
    [ -n "$(sed -n '1s/^\([0-9][0-9]*\)$/\1/p' "$tmp/displayfd")" ]
}
wait_until 30 "Xvfb named no display" display_named
export DISPLAY=":$(head -n1 "$tmp/displayfd")"

# A client is served: its connection set up and a request answered. Each try is bounded, so that
# a connection the server never answers cannot hold the runner.
display_serves() {
    alive Xvfb "$xvfb"
    timeout 10 xdpyinfo >/dev/null 2>&1
}
wait_until 30 "the display served no client" display_serves

if [ $wm = 1 ]; then
    matchbox-window-manager -use_titlebar no >"$tmp/wm.log" 2>&1 &
    wm_pid=$!
    pids="$pids $wm_pid"
    # Up once it announces itself on the root window.
    wm_announced() {
        alive "the window manager" "$wm_pid"
        timeout 10 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
    }
    wait_until 30 "the window manager did not start" wm_announced
fi

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$tmp/atspi.log" 2>&1 &
atspi_pid=$!
pids="$pids $atspi_pid"
atspi_up() {
    alive "the accessibility bus launcher" "$atspi_pid"
    timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true
}
wait_until 30 "the accessibility bus did not start" atspi_up

"$@"
