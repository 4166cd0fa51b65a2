#!/usr/bin/env bash
# Runs one command inside a small Linux virtual machine whose kernel has the
# USB gadget stack (dummy_hcd, libcomposite, FunctionFS) and the host-side
# drivers (usbfs, usbhid, hidraw), so a program meets real kernel drivers
# instead of the user-space stand-ins of the virtual device.
#
#   scripts/kernel-vm.sh [--timeout SECONDS] [--env NAME=VALUE]... -- COMMAND [ARG]...
#
# The guest sees this machine's root file system read-only over 9p at the same
# paths (so source and build trees and libraries are where the host has them).
# Its /tmp is the host's /tmp with a private writable layer on top (overlayfs
# over tmpfs): a checkout or build under /tmp stays visible, and what the guest
# writes there never reaches the host. /run and /dev are the guest's own, so
# COMMAND must not live under them (a working directory there becomes /tmp).
# Its init is a static busybox that loads the 9p and overlay modules, chroots
# into the shared root and runs COMMAND as root. COMMAND's output comes back
# on this script's stdout; its exit status is this script's.
#
# Exit 77 (a skip, with the reason on stderr) only when this machine cannot
# run the guest at all: no QEMU or a QEMU that cannot start a TCG machine here,
# no guest kernel with its modules, no static busybox. A guest that does not
# come up with all of them present is a failure (exit 1), as is one that does
# not finish in time. Packages: qemu-system-x86, linux-image-amd64,
# busybox-static (scripts/install-deps.sh).
set -euo pipefail

skip() {
    echo "kernel-vm: skipped: $*" >&2
    exit 77
}

timeout_s=600
envs=()
while [ $# -gt 0 ]; do
    case "$1" in
    --timeout)
        timeout_s="$2"
        shift 2
        ;;
    --env)
        envs+=("$2")
        shift 2
        ;;
    --)
        shift
        break
        ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || {
    echo "usage: $0 [--timeout S] [--env N=V]... -- COMMAND [ARG]..." >&2
    exit 2
}

# The guest replaces these trees with its own, so nothing there can be shared.
for p in "$@"; do
    case "$p" in
    /run | /run/* | /dev | /dev/* | /proc | /proc/* | /sys | /sys/*)
        echo "kernel-vm: $p is under /run, /dev, /proc or /sys, which the guest does not share" >&2
        exit 2
        ;;
    esac
done

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 not installed (package qemu-system-x86)"
# TCG: the guest must not depend on nested virtualisation being available.
machine=(-machine pc -accel tcg -cpu max -smp 2 -m 1536)
# Whether QEMU can start such a machine here at all (memory, a sandbox that
# forbids it): created stopped, then told to quit over QMP. A failure past
# this point is the guest's own.
if ! probe=$(printf '%s\n' '{"execute":"qmp_capabilities"}' '{"execute":"quit"}' |
    timeout --kill-after=10 60 "$qemu" "${machine[@]}" -nodefaults -display none -S -qmp stdio 2>&1); then
    skip "$qemu cannot start a machine here: $(printf '%s\n' "$probe" | grep -v '^{' | tail -n 3)"
fi
busybox=/bin/busybox
if ! file -L "$busybox" 2>/dev/null | grep -q 'statically linked' && ! ldd "$busybox" 2>&1 | grep -q 'not a dynamic'; then
    skip "no static busybox at $busybox (package busybox-static)"
fi

# The newest Debian kernel whose module tree is installed.
kernel=""
release=""
for k in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    r=${k#/boot/vmlinuz-}
    if [ -r "$k" ] && [ -f "/lib/modules/$r/modules.dep" ]; then
        kernel=$k
        release=$r
        break
    fi
done
[ -n "$kernel" ] || skip "no readable /boot/vmlinuz-* with its /lib/modules tree (package linux-image-amd64)"
for m in dummy_hcd libcomposite usb_f_fs usbhid 9p 9pnet_virtio virtio_pci overlay; do
    modprobe -S "$release" --show-depends "$m" >/dev/null 2>&1 ||
        skip "kernel $release has no module $m"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kernel-vm.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/initrd/bin" "$work/initrd/mod" "$work/out"

# The guest's init: modules for 9p and overlayfs, the shared root, then
# COMMAND in a chroot.
cp "$busybox" "$work/initrd/bin/busybox"
: >"$work/initrd/modules"
for m in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe -S "$release" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$work/initrd/mod/"
    basename "$ko" >>"$work/initrd/modules"
done
cat >"$work/initrd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules); do insmod /mod/$m || echo "init: insmod $m failed"; done
mkdir -p /host
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /host; then
    echo "@@KERNEL-VM-ENV@@ cannot mount the host root over 9p"
    reboot -f
fi
mount --bind /proc /host/proc
mount --bind /sys /host/sys
mount --bind /dev /host/dev
mount -t devpts devpts /host/dev/pts 2>/dev/null
# A fresh tmpfs on /tmp would hide a checkout or build the host keeps there.
mkdir -p /scratch
mount -t tmpfs tmpfs /scratch
mkdir -p /scratch/tmp /scratch/tmp.work
chmod 1777 /scratch/tmp
if ! mount -t overlay overlay -o lowerdir=/host/tmp,upperdir=/scratch/tmp,workdir=/scratch/tmp.work /host/tmp; then
    echo "@@KERNEL-VM-ENV@@ cannot lay a writable /tmp over the host's"
    reboot -f
fi
mount -t tmpfs tmpfs /host/run
mount -t tmpfs tmpfs /host/dev/shm 2>/dev/null
mkdir -p /host/run/vm
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 vmout /host/run/vm
mount -t configfs none /host/sys/kernel/config 2>/dev/null
echo "@@KERNEL-VM-UP@@"
chroot /host /bin/sh /run/vm/command.sh >/host/run/vm/log 2>&1
echo $? >/host/run/vm/rc
sync
umount /host/run/vm
reboot -f
EOF
chmod +x "$work/initrd/init"
(cd "$work/initrd" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd.gz")

{
    printf 'cd %q 2>/dev/null || cd /tmp\n' "$PWD"
    printf 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n'
    echo "export HOME=/tmp TMPDIR=/tmp LANG=C.UTF-8 KERNEL_VM=1"
    # systemd's tools (udevadm settle) do nothing in a chroot unless told.
    echo "export SYSTEMD_IGNORE_CHROOT=1"
    # libusb learns of devices that come and go through udev, as on a
    # user's machine: the guest runs the host's udevd.
    echo 'if [ -x /lib/systemd/systemd-udevd ]; then'
    echo '    /lib/systemd/systemd-udevd --daemon >/dev/null 2>&1 && udevadm trigger --action=add >/dev/null 2>&1; udevadm settle --timeout=30'
    echo 'fi'
    for e in "${envs[@]}"; do
        printf 'export %q\n' "$e"
    done
    printf 'exec'
    printf ' %q' "$@"
    printf '\n'
} >"$work/out/command.sh"

start=$(date +%s)
set +e
timeout --kill-after=10 "$timeout_s" "$qemu" "${machine[@]}" \
    -nographic -no-reboot -nodefaults -serial stdio \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init dummy_hcd.num=12" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$work/out,mount_tag=vmout,security_model=none" \
    </dev/null >"$work/console" 2>&1 &
qpid=$!
# Stopped from outside (a test timeout): the guest goes with this script.
trap 'kill "$qpid" 2>/dev/null; wait "$qpid" 2>/dev/null; rm -rf "$work"; exit 143' TERM INT HUP
wait "$qpid"
qrc=$?
set -e
elapsed=$(($(date +%s) - start))

if [ -n "${KERNEL_VM_DEBUG:-}" ]; then
    echo "--- guest console ---" >&2
    tr -d '\r' <"$work/console" >&2
fi
[ -f "$work/out/log" ] && cat "$work/out/log"
if [ -f "$work/out/rc" ]; then
    rc=$(cat "$work/out/rc")
    echo "kernel-vm: command exited $rc after ${elapsed}s in the guest (kernel $release)" >&2
    exit "$rc"
fi
echo "--- guest console ---" >&2
tr -d '\r' <"$work/console" | tail -n 40 >&2
if [ "$qrc" -eq 124 ] || [ "$qrc" -eq 137 ]; then
    echo "kernel-vm: the guest did not finish within ${timeout_s}s" >&2
    exit 1
fi
# QEMU, the kernel and busybox are all here and QEMU can run: a guest that
# does not come up is broken, not missing.
if ! grep -q '@@KERNEL-VM-UP@@' "$work/console"; then
    echo "kernel-vm: the guest did not come up (qemu exit $qrc after ${elapsed}s)" >&2
    exit 1
fi
echo "kernel-vm: the guest stopped without an exit status (qemu exit $qrc)" >&2
exit 1
