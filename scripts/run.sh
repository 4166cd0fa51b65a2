#!/usr/bin/env bash
# Installs the dependencies, builds the programs and the virtual Tovrin 3
# (velmo-sim), and starts the viewer. Without a Tovrin 3 attached, the viewer
# runs against one virtual device. Tests and benchmarks are left to
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-$root/build}/run

bash scripts/install-deps.sh
cmake -S "$root" -B "$build" -G Ninja \
    -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF -DVELMO_VIRTUAL_DEVICE=ON >/dev/null
ninja -C "$build" -j "$(nproc)"

real_device=no
for d in /sys/bus/usb/devices/*; do
    if [ "$(cat "$d/idVendor" 2>/dev/null)" = "2b77" ] && [ "$(cat "$d/idProduct" 2>/dev/null)" = "3661" ]; then
        real_device=yes
    fi
done

viewer="$build/velmo/Velmo"
if [ ! -x "$viewer" ]; then
    echo "Built: device layer and virtual Tovrin 3 (velmo-sim) in $build."
    echo "The viewer's window is not built yet; run the tests with scripts/test.sh."
    exit 0
fi
if [ "$real_device" = yes ]; then
    exec "$viewer" "$@"
fi
echo "No Tovrin 3 attached: running the viewer against a virtual one."
exec "$build/tools/velmo-sim/velmo-sim" -- "$viewer" "$@"
