#!/usr/bin/env bash
# Installs the dependencies, builds everything with warnings as errors, and runs
# the whole test suite: once in a plain build, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$root/build}

bash scripts/install-deps.sh

configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DVELMO_WERROR=ON "$@" >/dev/null
    ninja -C "$dir" -j "$jobs"
}

status=0
run_ctest() {
    local dir=$1
    shift
    echo "== ctest in $dir"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=1
}

configure_and_build "$build/asan" -DVELMO_SANITIZE=ON -DVELMO_BUILD_BENCH=OFF
run_ctest "$build/asan"

# Only the tests labelled "threaded" run under ThreadSanitizer: build just those.
cmake -S "$root" -B "$build/tsan" -G Ninja -DVELMO_WERROR=ON -DVELMO_TSAN=ON \
    -DVELMO_BUILD_BENCH=OFF >/dev/null
threaded=$(cd "$build/tsan" && ctest -N -L threaded | sed -n 's/^ *Test *#[0-9]*: *//p')
if [ -n "$threaded" ]; then
    # shellcheck disable=SC2086
    ninja -C "$build/tsan" -j "$jobs" $threaded
    run_ctest "$build/tsan" -L threaded
fi

# The configuration tool's parsers of outside input, fuzzed for a fixed count.
bash tests/corvane-capture-config-src/fuzz/run-fuzz.sh "$build/fuzz" "${FUZZ_RUNS:-5000}" || status=1

configure_and_build "$build/release"
run_ctest "$build/release"

exit $status
