#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in <build dir> (the configuration
# tool's parsers, the viewer's update parsers and its frame path,
# tests/velmo/platform/linux/fuzz)
# and runs each for a fixed number of inputs (default 20000): the CTest tests
# labelled "fuzz" of that build.
#   run-fuzz.sh <build dir> [runs]
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 <build dir> [runs]" >&2
    exit 2
fi
build=$1
runs=${2:-20000}
jobs=${JOBS:-2}
src=$(cd "$(dirname "$0")/../../.." && pwd)

cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMO_FUZZ=ON -DVELMO_FUZZ_RUNS="$runs" -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=OFF \
    >/dev/null
ninja -C "$build" -j "$jobs" corvane_fuzz velmo_fuzz
ctest --test-dir "$build" -L fuzz --no-tests=error --output-on-failure -j "$jobs"
