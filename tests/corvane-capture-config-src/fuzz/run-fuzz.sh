#!/usr/bin/env bash
# Builds the configuration tool's libFuzzer targets with clang in <build dir>
# and runs each for a fixed number of inputs (default 20000).
#   run-fuzz.sh <build dir> [runs]
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 <build dir> [runs]" >&2
    exit 2
fi
build=$1
runs=${2:-20000}
src=$(cd "$(dirname "$0")/../../.." && pwd)
targets=(corvane_fuzz_package corvane_fuzz_edid corvane_fuzz_ramimage)

cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMO_FUZZ=ON -DVELMO_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 "${targets[@]}" corvane_fuzz_seeds

dir="$build/tests/corvane-capture-config-src/fuzz"
corpus="$build/corvane-fuzz-corpus"
"$dir/corvane_fuzz_seeds" "$corpus"

for t in "${targets[@]}"; do
    name=${t#corvane_fuzz_}
    echo "== $t: $runs inputs"
    start=$(date +%s)
    # The seed directory is read only: new inputs stay in the run's own dir.
    mkdir -p "$corpus/$name-run"
    "$dir/$t" -runs="$runs" -max_len=65536 -artifact_prefix="$build/$t-" \
        "$corpus/$name-run" "$corpus/$name"
    echo "== $t: no finding in $runs inputs, $(( $(date +%s) - start )) s"
done
