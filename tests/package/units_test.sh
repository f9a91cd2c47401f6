#!/usr/bin/env bash
# The systemd units, sysusers.d and tmpfiles.d entries that `cmake --install` writes, checked in
# a throw-away root: systemd-analyze on the units (with the programs of this build in place),
# then systemd-sysusers and systemd-tmpfiles as the package runs them, on a fresh root and on
# one with configuration already there.
#   tests/package/units_test.sh BUILD_DIR PROGRAM...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/trevik-units.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"

root=$work/root
new_root "$root"
if ! DESTDIR=$root cmake --install "$build" --component system --prefix /usr >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  exit 1
fi
# The units start /usr/sbin/<program>: this build's programs (hard links where the file system
# allows, copies otherwise).
mkdir -p "$root/usr/sbin"
for p in "$@"; do
  ln "$p" "$root/usr/sbin/" 2>/dev/null || cp "$p" "$root/usr/sbin/"
done
echo "== units"
check_units "$root" "$root/usr/lib/systemd/system"

if [ "$(id -u)" -ne 0 ]; then
  finish "units checked; users and directories skipped (they need root to set owners)"
fi
echo "== sysusers.d and tmpfiles.d on a fresh root"
systemd-sysusers --root="$root" trevik.conf >"$work/sysusers.log" 2>&1 ||
  fail "systemd-sysusers: $(cat "$work/sysusers.log")"
systemd-tmpfiles --root="$root" --create trevik.conf >"$work/tmpfiles.log" 2>&1 ||
  fail "systemd-tmpfiles: $(cat "$work/tmpfiles.log")"
check_fresh "$root"
echo "== the same on a root with configuration in place"
kept=$work/kept
new_root "$kept"
mkdir -p "$kept/usr/lib"
cp -a "$root/usr/lib/sysusers.d" "$root/usr/lib/tmpfiles.d" "$kept/usr/lib/"
prepare_kept "$kept"
systemd-sysusers --root="$kept" trevik.conf >/dev/null 2>&1 || fail "systemd-sysusers on kept"
systemd-tmpfiles --root="$kept" --create trevik.conf >/dev/null 2>&1 || fail "systemd-tmpfiles on kept"
check_kept "$kept"
finish "units, user and directories checked"
