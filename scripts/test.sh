#!/usr/bin/env bash
# Installs the dependencies, checks the formatting, builds everything with
# warnings as errors, and runs the whole test suite: once under AddressSanitizer
# and UndefinedBehaviorSanitizer, the tests labelled "threaded" under
# ThreadSanitizer, the fuzz targets for a fixed count, and once in a plain build
# (with the benchmarks, so they keep compiling), where the Debian package is
# also built, installed, tried and removed again (label "package"; as root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
build=${BUILD_DIR:-$root/build}

bash scripts/install-deps.sh

status=0

# Every C and C++ file as the project's .clang-format lays it out. A fresh clone
# lists the tracked files; an unpacked tree without git lists them on disk.
echo "== clang-format $(clang-format --version | sed -n 's/.*version \([0-9.]*\).*/\1/p')"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    list_sources() { git -C "$root" ls-files -z '*.c' '*.cpp' '*.h'; }
else
    list_sources() {
        find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
            -print0
    }
fi
if ! list_sources | xargs -0 clang-format --dry-run -Werror; then
    echo "clang-format: the files above differ from .clang-format; run clang-format -i on them" >&2
    status=1
fi

configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DVELMO_WERROR=ON "$@" >/dev/null
    ninja -C "$dir" -j "$jobs"
}

run_ctest() {
    local dir=$1
    shift
    echo "== ctest in $dir"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=1
}

configure_and_build "$build/asan" -DVELMO_SANITIZE=ON -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=OFF
# The kernel rig (label "kernel") boots a virtual machine: once, in the plain
# build below; so is the package (label "package") built from it.
run_ctest "$build/asan" -LE 'kernel|package'

# Only the tests labelled "threaded" run under ThreadSanitizer: build just those.
cmake -S "$root" -B "$build/tsan" -G Ninja -DVELMO_WERROR=ON -DVELMO_TSAN=ON \
    -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=OFF >/dev/null
threaded=$(cd "$build/tsan" && ctest -N -L threaded | sed -n 's/^ *Test *#[0-9]*: *//p')
if [ -n "$threaded" ]; then
    # shellcheck disable=SC2086
    ninja -C "$build/tsan" -j "$jobs" $threaded
    run_ctest "$build/tsan" -L threaded
fi

# The parsers of outside input (the configuration tool's, the viewer's update
# replies) and the viewer's frame path with device-chosen geometry, fuzzed for
# a fixed count (the tests labelled "fuzz" of a clang build).
JOBS=$jobs bash tests/corvane-capture-config-src/fuzz/run-fuzz.sh "$build/fuzz" "${FUZZ_RUNS:-5000}" ||
    status=1

configure_and_build "$build/release" -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=ON
run_ctest "$build/release"

exit $status
