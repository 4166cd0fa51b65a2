#!/bin/sh
# Runs inside the kernel rig's guest (scripts/kernel-vm.sh, VTOVRIN_KERNEL=1):
# each test executable given on the command line, against the device as a
# real USB gadget on dummy_hcd. Exit 0 when every one passed, 1 otherwise.
#
# Each executable runs every test but those that need what only the
# user-space stand-in can play (the filters below, with the reason):
#   - scanner: EACCES from the usbfs node even for root (AccessDenied), a
#     device behind a hub port and usbfs client counts (InitDevice*);
#   - config: EACCES and a device that leaves while it is opened
#     (EachFailureHasItsOwnText/0 and /2), and bus faults (ConfigBusFaultTest):
#     a gadget cannot make the host controller report -ETIMEDOUT or -EPROTO;
#   - update: EACCES (OpenFailuresHaveTheirOwnText) and "FPGA header times
#     out" (ReportsOnceAndStops/6), a -ETIMEDOUT bus fault again.
filter_for() {
    case "$(basename "$1")" in
    corvane_scanner_vdev_test) echo '*:-*AccessDenied*:*InitDevice*' ;;
    corvane_config_vdev_test)
        echo '*:-*ConfigBusFaultTest*:*EachFailureHasItsOwnText/0:*EachFailureHasItsOwnText/2'
        ;;
    corvane_update_vdev_test) echo '*:-*OpenFailuresHaveTheirOwnText*:*ReportsOnceAndStops/6' ;;
    *) echo '*' ;;
    esac
}

failed=0
ran=0

# The gadget program by itself (VTOVRIN_GADGET names it): the boot loader's
# identity reaches the host's sysfs, and SIGTERM unplugs it and ends it with 0.
# Catches a program that cannot plug alone or hangs on its way out.
if [ -n "${VTOVRIN_GADGET:-}" ]; then
    ran=$((ran + 1))
    out=$(mktemp)
    "$VTOVRIN_GADGET" --boot-loader >"$out" 2>&1 &
    pid=$!
    i=0
    while ! grep -q '^plugged' "$out" && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    dev=$(sed -n 's/^plugged .* as //p' "$out")
    ids="$(cat "$dev/idVendor" 2>/dev/null):$(cat "$dev/idProduct" 2>/dev/null)"
    kill -TERM "$pid"
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 200 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    wait "$pid"
    rc=$?
    gone=yes
    [ -e "$dev/idVendor" ] && gone=no
    echo "=== vtovrin-gadget: $ids, exit $rc, unplugged $gone"
    if [ "$ids" != "04b4:00f3" ] || [ "$rc" -ne 0 ] || [ "$gone" != yes ]; then
        cat "$out"
        failed=$((failed + 1))
    fi
    rm -f "$out"
fi
for t in "$@"; do
    name=$(basename "$t")
    start=$(cut -d' ' -f1 /proc/uptime)
    echo "=== $name (filter $(filter_for "$t"))"
    "$t" --gtest_filter="$(filter_for "$t")" --gtest_color=no
    rc=$?
    end=$(cut -d' ' -f1 /proc/uptime)
    echo "=== $name exited $rc (${start}s .. ${end}s of guest uptime)"
    ran=$((ran + 1))
    # 77: the executable skipped everything, which here is a failure too:
    # the guest is where these tests must run.
    [ "$rc" -eq 0 ] || failed=$((failed + 1))
done
echo "kernel rig: $((ran - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
