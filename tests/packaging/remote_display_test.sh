#!/usr/bin/env bash
# Usage: remote_display_test.sh VELMO VELMO_SIM (under an X server that also
# listens on TCP)
#
# A display reached over the network (ssh -X, a DISPLAY with a host name)
# cannot map the viewer's frame memory, so frames cannot be handed to it in
# shared memory. The viewer must notice, keep its X connection and go on
# showing frames painted through Qt: the test runs it against the same server
# through its TCP port and ends it with SIGTERM.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
velmo=$1
export VELMO_SIM=$2
# shellcheck source-path=SCRIPTDIR source=session.sh
. "$here/session.sh"

case "${DISPLAY:-}" in
:*) ;;
*)
    echo "no local X display: skipped"
    exit 77
    ;;
esac
export DISPLAY="127.0.0.1$DISPLAY"
xdpyinfo >/dev/null 2>&1 || fail "the X server takes no connection on $DISPLAY"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config
log=$work/velmo.log

start_session "$log" "$velmo" --verbose
wait_for_window "$viewer_title" 60 || fail "no viewer window"$'\n'"$(cat "$log")"
readonly refused="Frames are painted through Qt: the X server cannot map"
wait_for_line "$log" "$refused" 60 || fail "shared memory not refused"$'\n'"$(cat "$log")"
# Sixty frames painted after the refusal write one paint-time line.
deadline=$((SECONDS + 60))
until awk -v r="$refused" 'index($0, r) { seen = 1 } seen && /PAINT TIME:/ { found = 1 }
                            END { exit !found }' "$log"; do
    if ! kill -0 "$session_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
        fail "no frames painted after the refusal"$'\n'"$(cat "$log")"
    fi
    sleep 0.2
done
stop_session
[ "$session_status" = 0 ] ||
    fail "the viewer ended with $session_status after SIGTERM, not 0"$'\n'"$(cat "$log")"
! grep -qiE "connection broke|XCB error" "$log" || fail "X errors"$'\n'"$(cat "$log")"
echo "passed"
