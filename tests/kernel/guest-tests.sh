#!/bin/sh
# Runs inside the kernel rig's guest (scripts/kernel-vm.sh, VTOVRIN_KERNEL=1):
# each test executable given on the command line, against the device as a
# real USB gadget on dummy_hcd. Exit 0 when every one passed, 1 otherwise.
#
# Each executable runs the tests that a device without video can take on this
# kernel; the filters below leave out, with the reason, what the gadget
# cannot play:
#   - stand-in-only checks: umockdev's root, usbfs client counts, EACCES on
#     open, several devices on one port path;
#   - faults with no gadget-side equivalent: a bus error (-EPROTO) or a
#     request that never answers (-ETIMEDOUT); a stall after an OUT data stage
#     (FunctionFS acknowledges the data as it is read);
#   - version texts other than the serial (configfs fixes string 3 as serial);
#   - late binding of the HID interface and a second HID interface.
set -u

filter_for() {
    case "$(basename "$1")" in
    corvane_scanner_vdev_test)
        echo '*:-*AccessDenied*:*IdenticalDevicesOnTwoPorts*:*ProbeTableOnDeviceIdentities*:*InitDevice*'
        ;;
    corvane_config_vdev_test) echo '*:-*Timeout*:*Protocol*:*BusError*' ;;
    corvane_update_vdev_test) echo '*:-*Timeout*:*Protocol*:*BusError*:*Crc*' ;;
    velmo_hidapi_device_test) echo '*:-*FirmwareVersionIsAppended*:*MissingInterface*' ;;
    *) echo '*' ;;
    esac
}

failed=0
ran=0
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
