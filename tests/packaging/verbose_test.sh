#!/usr/bin/env bash
# Usage: verbose_test.sh VELMO CORVANECAPTURECONFIG VELMO_SIM (under an X server)
#
# The programs' diagnostic lines stay off unless asked for, and errors show
# either way. Each case runs the real program under velmo-sim until it has
# passed the points where the lines are written (its window is up, the error
# has been written, and with diagnostics on the frames are painted), ends it
# with SIGTERM and reads what it wrote.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
velmo=$1
tool=$2
export VELMO_SIM=$3
# shellcheck source-path=SCRIPTDIR source=session.sh
. "$here/session.sh"

if [ -z "${DISPLAY:-}" ]; then
    echo "no X display: skipped"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The viewer must neither read nor write the developer's settings.
export XDG_CONFIG_HOME=$work/config

# The viewer's error: a capture timeout that is not a number (the device
# layer's error stream), written once frames are requested, after the device
# was opened and the open's diagnostics were written.
readonly viewer_error="TOVRIN3_READ_TIMEOUT 'soon' is not a number"
# The tool's error: libusb's own, for a device the user may not open.
readonly tool_error="libusb requires write access to USB device nodes"

# name | program | options | QT_LOGGING_RULES | lines that must appear | lines that must not
# (lines separated by ';').
# Each catches a fault:
#   viewer-quiet     diagnostics (Qt debug lines, or the device layer's log
#                    stream) on the terminal by default; the error lost with them
#   viewer-verbose   --verbose not turning them on, in any of the areas; a
#                    viewer that dies on SIGTERM instead of closing its window
#   viewer-rules     Qt's logging rules ignored, or not one area at a time
#   tool-quiet       the tool's debug lines on by default; libusb's error lost
#   tool-verbose     the tool's --verbose not turning them on
cases=(
    "viewer-quiet|viewer||||$viewer_error|Path: /dev/video0;Device opened;VID: 0x2B77;Switch Main Layout"
    "viewer-verbose|viewer|--verbose||$viewer_error;velmo.device: Path: /dev/video0;velmo.device: Device opened;velmo.device: VID: 0x2B77;velmo.window: Switch Main Layout;velmo.view: PAINT TIME:|"
    "viewer-rules|viewer||velmo.device.debug=true|$viewer_error;velmo.device: Path: /dev/video0|Switch Main Layout;PAINT TIME:"
    "tool-quiet|tool||||$tool_error|Scan devices;check device 2b77/3661"
    "tool-verbose|tool|--verbose||$tool_error;corvane.usb: Scan devices;corvane.usb: check device 2b77/3661|"
)

for c in "${cases[@]}"; do
    IFS='|' read -r name which options rules present absent <<<"$c"
    log=$work/$name.log
    echo "== $name"
    (
        [ -n "$rules" ] && export QT_LOGGING_RULES=$rules
        if [ "$which" = viewer ]; then
            export TOVRIN3_READ_TIMEOUT=soon
            SIM_ARGS="" start_session "$log" "$velmo" ${options:+"$options"}
            wait_for_window "$viewer_title" 60 || fail "$name: no viewer window"$'\n'"$(cat "$log")"
            wait_for_line "$log" "$viewer_error" 60 || fail "$name: no error line"$'\n'"$(cat "$log")"
            if [ -n "$options" ]; then
                wait_for_line "$log" "PAINT TIME:" 60 || fail "$name: no frames painted"$'\n'"$(cat "$log")"
            fi
            stop_session
            [ "$session_status" = 0 ] ||
                fail "$name: the viewer ended with $session_status after SIGTERM, not 0"$'\n'"$(cat "$log")"
        else
            SIM_ARGS="--devices 0 --device tovrin3,denied=1" start_session "$log" "$tool" ${options:+"$options"}
            wait_for_window "$tool_title" 60 || fail "$name: no tool window"$'\n'"$(cat "$log")"
            wait_for_line "$log" "$tool_error" 60 || fail "$name: no error line"$'\n'"$(cat "$log")"
            stop_session
        fi
        IFS=';' read -r -a want <<<"$present"
        for line in "${want[@]}"; do
            grep -qF -- "$line" "$log" || fail "$name: missing \"$line\""$'\n'"$(cat "$log")"
        done
        IFS=';' read -r -a unwanted <<<"$absent"
        for line in "${unwanted[@]}"; do
            ! grep -qF -- "$line" "$log" || fail "$name: unexpected \"$line\""$'\n'"$(cat "$log")"
        done
    )
done
echo "all cases passed"
