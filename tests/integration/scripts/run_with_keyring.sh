#!/bin/sh
# Runs a command inside a D-Bus session of its own that has an unlocked gnome-keyring holding a
# throwaway keyring in a temporary directory. The keyring daemon is ended by its process id.
set -u
if [ -z "${MC_PRIVATE_SESSION:-}" ]; then
    exec env MC_PRIVATE_SESSION=1 dbus-run-session -- "$0" "$@"
fi
tmp=$(mktemp -d)
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/keyring.log" 2>&1 &
keyring=$!
cleanup() {
    kill "$keyring" 2>/dev/null
    wait "$keyring" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1))
    if [ "$i" -gt 600 ]; then
        echo "gnome-keyring did not come up:" >&2
        cat "$tmp/keyring.log" >&2
        exit 1
    fi
    sleep 0.05
done

"$@"
