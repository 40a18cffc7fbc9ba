#!/bin/sh
# Runs a command in a network namespace of its own (a loopback only, down): with `unshare -n`
# where the user may make one (root), else inside a user namespace that maps the user to root
# (`unshare -rn`), which makes the same namespace without privileges. Exits 77 (skipped) only
# where neither can be made, and says why.
#   run_in_network_namespace.sh COMMAND [ARGS...]
set -u
if plain=$(unshare -n true 2>&1); then exec unshare -n -- "$@"; fi
if mapped=$(unshare -rn true 2>&1); then exec unshare -rn -- "$@"; fi
echo "no network namespace can be made here: 'unshare -n' failed (${plain:-no reason given});" \
     "'unshare -rn' (a user namespace) failed too (${mapped:-no reason given})"
exit 77
