# shellcheck shell=bash disable=SC2034
# Shared by the packaging tests: runs a program under velmo-sim in the
# background and waits, with a bound, for what it writes and shows. Sourced;
# needs VELMO_SIM and an X display.

# start_session LOG PROGRAM [ARGS...]: the program against one virtual
# Tovrin 3 (or the devices in SIM_ARGS), its output (and velmo-sim's) in LOG.
start_session() {
    local log=$1
    shift
    # shellcheck disable=SC2086
    "$VELMO_SIM" ${SIM_ARGS:-} -- "$@" >"$log" 2>&1 &
    session_pid=$!
}

# wait_for_line LOG TEXT SECONDS: until LOG holds TEXT; fails when the time
# is up or the session has ended without it.
wait_for_line() {
    local deadline=$((SECONDS + $3))
    until grep -qF -- "$2" "$1"; do
        if ! kill -0 "$session_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
            grep -qF -- "$2" "$1"
            return
        fi
        sleep 0.2
    done
}

# wait_for_window TITLE SECONDS: until the X server has a window so titled.
wait_for_window() {
    local deadline=$((SECONDS + $2))
    until xwininfo -root -tree | grep -qF -- "\"$1\""; do
        if ! kill -0 "$session_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
            return 1
        fi
        sleep 0.2
    done
}

# stop_session: SIGTERM (velmo-sim passes it on to the program); its exit
# status in session_status.
stop_session() {
    session_status=0
    kill -TERM "$session_pid" 2>/dev/null || true
    wait "$session_pid" || session_status=$?
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

readonly viewer_title="Corvane Tovrin 3.0 Control Application"
readonly tool_title="Corvane Capture Config"
