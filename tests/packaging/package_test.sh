#!/usr/bin/env bash
# Usage: package_test.sh BUILD_DIR VELMO_SIM (as root, under an X server)
#
# The Debian package as a user gets it: built with cpack from BUILD_DIR,
# installed with apt (which must find every dependency), its desktop entries
# and metainfo valid, the udev rule in udev's directory, nothing of the test
# rig inside, and both programs working from their installed paths against
# the virtual device (velmo-sim from the build tree), their windows' WM_CLASS
# the one their menu entries name. Removed again at the end, leaving nothing.
# Catches: a program or file missing from the package or installed elsewhere,
# dependencies dpkg cannot satisfy, anything Debian's own checker (lintian)
# calls an error or an unexplained warning, invalid desktop or AppStream
# files, the virtual device or benchmarks shipped, a program that only runs
# from the build tree (a build-tree path or library baked in), a dock unable
# to match a window to its launcher, the maker named differently in the
# package, the metainfo, the copyright and the About box, a removal that
# leaves files or does not re-trigger udev as the installation does.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
export VELMO_SIM=$2
# shellcheck source-path=SCRIPTDIR source=session.sh
. "$here/session.sh"

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
    echo "needs root, apt-get and dpkg-shlibdeps (dpkg-dev) to install the package: skipped"
    exit 77
fi
for t in desktop-file-validate appstreamcli cpack xwininfo xprop lintian dpkg-parsechangelog strings; do
    command -v "$t" >/dev/null || { echo "$t missing: skipped"; exit 77; }
done
if [ -z "${DISPLAY:-}" ]; then
    echo "no X display: skipped"
    exit 77
fi
if dpkg-query -W -f='${Status}' velmo 2>/dev/null | grep -q "install ok installed"; then
    echo "a velmo package is installed already; not replacing it: skipped"
    exit 77
fi

work=$(mktemp -d)
installed=no
cleanup() {
    if [ "$installed" = yes ]; then
        DEBIAN_FRONTEND=noninteractive apt-get remove -y -q velmo >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config

echo "== cpack"
(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
    fail "cpack failed"$'\n'"$(cat "$work/cpack.log")"
deb=$(ls "$work"/pkg/velmo_*.deb)

echo "== contents"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for f in ./usr/bin/Velmo ./usr/bin/CorvaneCaptureConfig \
    ./usr/share/applications/com.corvane.Velmo.desktop \
    ./usr/share/applications/com.corvane.CorvaneCaptureConfig.desktop \
    ./usr/share/metainfo/com.corvane.Velmo.metainfo.xml \
    ./usr/share/icons/hicolor/scalable/apps/com.corvane.Velmo.svg \
    ./usr/share/icons/hicolor/48x48/apps/com.corvane.Velmo.png \
    ./usr/share/icons/hicolor/256x256/apps/com.corvane.CorvaneCaptureConfig.png \
    ./usr/share/man/man1/Velmo.1.gz ./usr/share/man/man1/CorvaneCaptureConfig.1.gz \
    ./usr/share/doc/velmo/copyright ./usr/share/doc/velmo/changelog.gz; do
    grep -qxF "$f" "$work/contents" || fail "$f not in the package"$'\n'"$(cat "$work/contents")"
done
# Wherever this release's udev keeps its rules (/lib or /usr/lib), or /etc:
# the directories udev reads.
grep -qxE '\./((usr/)?lib|etc)/udev/rules\.d/70-velmo\.rules' "$work/contents" ||
    fail "the udev rule is not where udev reads rules"$'\n'"$(cat "$work/contents")"
! grep -Ei 'velmo-sim|vtovrin|bench|test|umockdev' "$work/contents" ||
    fail "the test rig is in the package"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt5widgets5 libqt5svg5 libhidapi-libusb0 libusb-1.0-0 libyuv0 libzip4 zlib1g libxcb1; do
    grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

echo "== lintian"
# Errors and warnings fail; a warning kept on purpose is overridden, with the
# reason, in the package's own lintian overrides. Infos are shown only.
lintian --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
    fail "lintian"$'\n'"$(cat "$work/lintian.log")"
cat "$work/lintian.log"

echo "== control"
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postrm" ] || fail "no executable postrm"
# What the installation triggers, the removal triggers too.
diff <(grep -E '^ *udevadm|^ *--attr' "$work/control/postinst") \
    <(grep -E '^ *udevadm|^ *--attr' "$work/control/postrm") ||
    fail "postrm does not re-trigger udev as postinst does"
grep -q 'udevadm trigger' "$work/control/postrm" || fail "postrm triggers nothing"
# The changelog's newest entry is this package's version.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velmo/changelog.gz | gunzip \
    >"$work/changelog"
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
    fail "the changelog's newest entry is not version $version"

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/apt.log" 2>&1 ||
    fail "apt-get install failed"$'\n'"$(cat "$work/apt.log")"
installed=yes

echo "== validate"
desktop-file-validate /usr/share/applications/com.corvane.Velmo.desktop \
    /usr/share/applications/com.corvane.CorvaneCaptureConfig.desktop ||
    fail "desktop-file-validate"
appstreamcli validate --no-net /usr/share/metainfo/com.corvane.Velmo.metainfo.xml ||
    fail "appstreamcli validate"
rule=$(dpkg -L velmo | grep '/udev/rules\.d/70-velmo\.rules$')
[ -f "$rule" ] || fail "$rule not installed"
grep -q 'ATTR{idVendor}=="2b77".*TAG+="uaccess"' "$rule" || fail "no uaccess rule for 2b77"
grep -q 'ATTR{idVendor}=="04b4", ATTR{idProduct}=="00f3".*TAG+="uaccess"' "$rule" ||
    fail "no uaccess rule for the boot loader"

for page in Velmo CorvaneCaptureConfig; do
    man -w "$page" >/dev/null || fail "man finds no manual page $page"
done

echo "== one maker"
# The settings folders keep their names; everything that tells the user who
# made the programs names one maker.
maker=$(dpkg-deb -f "$deb" Maintainer | sed 's/ *<.*//')
grep -qF "<developer_name>$maker</developer_name>" \
    /usr/share/metainfo/com.corvane.Velmo.metainfo.xml || fail "the metainfo names another maker than $maker"
grep -qF "Upstream-Contact: $maker <" /usr/share/doc/velmo/copyright ||
    fail "the copyright's contact is another maker than $maker"
grep -qE "^Copyright: [0-9-]+ $maker\$" /usr/share/doc/velmo/copyright ||
    fail "the copyright names another maker than $maker"
# The About box's text is a UTF-16 literal in the viewer.
strings -el /usr/bin/Velmo | grep -F "All rights reserved" >"$work/about"
grep -qF " $maker. All rights reserved." "$work/about" ||
    fail "the About box names another maker than $maker: $(cat "$work/about")"

# check_class TITLE DESKTOP_FILE: the class part of the WM_CLASS of the
# window so titled, which docks compare with StartupWMClass, is the entry's.
check_class() {
    local class entry
    class=$(xprop -name "$1" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
    entry=$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/$2")
    [ -n "$entry" ] || fail "$2 has no StartupWMClass"
    [ "$class" = "$entry" ] || fail "WM_CLASS of \"$1\" is \"$class\", $2 says \"$entry\""
}

echo "== the installed viewer"
log=$work/viewer.log
SIM_ARGS="" start_session "$log" /usr/bin/Velmo --verbose
wait_for_window "$viewer_title" 60 || fail "no viewer window"$'\n'"$(cat "$log")"
check_class "$viewer_title" com.corvane.Velmo.desktop
# Frames converted by the device layer and painted by the view.
wait_for_line "$log" "Getting video time:" 60 || fail "no frames"$'\n'"$(cat "$log")"
wait_for_line "$log" "PAINT TIME:" 60 || fail "no frames painted"$'\n'"$(cat "$log")"
stop_session
[ "$session_status" = 0 ] ||
    fail "the viewer ended with $session_status after SIGTERM"$'\n'"$(cat "$log")"

echo "== the installed tool"
log=$work/tool.log
SIM_ARGS="" start_session "$log" /usr/bin/CorvaneCaptureConfig --verbose
wait_for_window "$tool_title" 60 || fail "no tool window"$'\n'"$(cat "$log")"
check_class "$tool_title" com.corvane.CorvaneCaptureConfig.desktop
wait_for_line "$log" "corvane.window: New device" 60 ||
    fail "the tool did not list the virtual device"$'\n'"$(cat "$log")"
! grep -qF "filterred out" "$log" || fail "the tool filtered the virtual device out"
stop_session

echo "== remove"
dpkg -L velmo >"$work/files"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q velmo >"$work/apt.log" 2>&1 ||
    fail "apt-get remove failed"$'\n'"$(cat "$work/apt.log")"
installed=no
while read -r f; do
    [ -d "$f" ] || [ ! -e "$f" ] || fail "$f left after removal"
done <"$work/files"
echo "package test passed"
