#!/usr/bin/env bash
# Runs the kernel rig as a checkout under /tmp does: the guest's test runner
# is started from a fresh directory under /tmp, written by the host just
# before the guest boots, and the guest works in that directory. A guest that
# lays a /tmp of its own over the host's cannot find the runner and the test
# fails. /tmp itself, not $TMPDIR: /tmp is the path the guest remounts.
#
#   from-tmp.sh KERNEL-VM [OPTION]... -- RUNNER [ARG]...
#
# RUNNER's arguments are passed as they are: give them as absolute paths.
#
# Exit status: the rig's (77 when this machine cannot run the guest).
set -euo pipefail

rig=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    rig+=("$1")
    shift
done
if [ ${#rig[@]} -eq 0 ] || [ $# -lt 2 ]; then
    echo "usage: $0 KERNEL-VM [OPTION]... -- RUNNER [ARG]..." >&2
    exit 2
fi
shift
# The rig runs from the new directory: a relative path to it would be lost.
case "${rig[0]}" in
/*) ;;
*/*) rig[0]=$PWD/${rig[0]} ;;
esac

dir=$(mktemp -d /tmp/kernel-rig.XXXXXX)
pid=
# shellcheck disable=SC2317 # called from the EXIT trap
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
# Stopped from outside (a test timeout): the rig stops its guest on the way.
trap 'exit 143' TERM INT HUP

cp "$1" "$dir/"
runner=$dir/$(basename "$1")
shift
cd "$dir"
"${rig[@]}" -- "$runner" "$@" &
pid=$!
set +e
wait "$pid"
rc=$?
pid=
exit "$rc"
