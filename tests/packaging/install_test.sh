#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR PREFIX [UDEV_RULES_DIR]
#
# `cmake --install` as a user runs it, into a staging directory (DESTDIR):
# the udev rule where udev reads rules whatever the prefix (udev's own
# directory from udev.pc, or UDEV_RULES_DIR when the build was given one),
# the manual pages in man1, readable by man without a warning and naming where
# the rule went, and the copyright and changelog beside them.
# Catches: the rule under a prefix udev never reads (/usr/local/lib/udev),
# manual pages missing, malformed or pointing at another rule file.
set -euo pipefail
build=$1
prefix=$2
override=${3:-}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ -n "$override" ]; then
    case $override in
    /*) rules=$override ;;
    *) rules=$prefix/$override ;;
    esac
else
    udevdir=$(pkg-config --variable=udevdir udev 2>/dev/null) || true
    if [ -z "$udevdir" ]; then
        echo "no udev.pc (package udev): skipped"
        exit 77
    fi
    rules=$udevdir/rules.d
fi
command -v man >/dev/null || { echo "man missing: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install"$'\n'"$(cat "$work/install.log")"
files=$work/files
(cd "$stage" && find . ! -type d | sort) >"$files"

echo "== the udev rule in $rules"
[ -f "$stage$rules/70-velmo.rules" ] || fail "no rule in $rules"$'\n'"$(cat "$files")"
[ "$(grep -c '/70-velmo\.rules$' "$files")" = 1 ] || fail "the rule twice"$'\n'"$(cat "$files")"

echo "== manual pages"
for page in Velmo CorvaneCaptureConfig; do
    f=$stage$prefix/share/man/man1/$page.1.gz
    [ -f "$f" ] || fail "no $page.1.gz in $prefix/share/man/man1"$'\n'"$(cat "$files")"
    # What lintian asks of a manual page: man and groff have nothing to say.
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$f" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page.1: $warnings"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$f" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "DEVICE ACCESS" "TRYING IT WITHOUT A DEVICE"; do
        grep -qx "$section" <<<"$text" || fail "$page.1 has no section $section"
    done
    grep -qF -- "$rules/70-velmo.rules" <<<"$text" || fail "$page.1 does not name $rules/70-velmo.rules"
    grep -qF -- "--verbose" <<<"$text" || fail "$page.1 does not tell --verbose"
    grep -qF -- "velmo-sim" <<<"$text" || fail "$page.1 does not tell the virtual device"
done

echo "== copyright and changelog"
for f in copyright changelog.gz; do
    [ -f "$stage$prefix/share/doc/velmo/$f" ] || fail "no $f in $prefix/share/doc/velmo"
done
gzip -t "$stage$prefix/share/doc/velmo/changelog.gz" || fail "changelog.gz is no gzip file"
echo "install test passed"
