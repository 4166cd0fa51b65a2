#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and runs with.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git openssl
    clang libclang-rt-14-dev clang-format
    qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5x11extras5-dev qttools5-dev-tools
    libqt5opengl5-dev
    libhidapi-dev libhidapi-libusb0 libusb-1.0-0-dev
    libyuv-dev libzip-dev zlib1g-dev libxkbcommon-dev xkb-data
    libx11-dev libx11-xcb-dev libxcb1-dev libxcb-shm0-dev libxi-dev libxtst-dev libxdamage-dev
    xvfb xauth x11-utils
    umockdev libumockdev-dev libglib2.0-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libswscale-dev libavutil-dev
    gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-x ffmpeg
    fonts-dejavu-core poppler-utils
    qemu-system-x86 linux-image-amd64 busybox-static udev
    dpkg-dev desktop-file-utils appstream lintian man-db
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
