#!/usr/bin/env bash
# The Debian package as an operator gets it: its tree and modes, its library dependencies, its
# units as systemd reads them, and its maintainer scripts run by a real dpkg into throw-away
# roots (a fresh machine, one with configuration already in place, an upgrade, a purge).
#   tests/package/package_test.sh DEB     (make package-test builds the package and runs this)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=${1:?usage: package_test.sh DEB}
work=$(mktemp -d "${TMPDIR:-/tmp}/trevik-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"

echo "== tree of $(basename "$deb")"
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
for f in usr/sbin/trevik-db usr/sbin/trevik-cron usr/sbin/trevik-admin \
  usr/sbin/trevik-admin-starter usr/sbin/trevik-infra-add-server usr/bin/trevik-call; do
  expect_mode "$tree/$f" 755
done
for f in lib/systemd/system/trevik-db.service lib/systemd/system/trevik-cron.service \
  lib/systemd/system/trevik-admin.service usr/lib/sysusers.d/trevik.conf \
  usr/lib/tmpfiles.d/trevik.conf usr/share/doc/trevik/copyright usr/share/man/man8/trevik.8.gz; do
  expect_mode "$tree/$f" 644
done
# Nothing owned by the package sits where the operator's configuration and data live, so
# installing or upgrading can never replace them; the directories come from tmpfiles.d.
for d in etc config secrets data var run; do
  [ -e "$tree/$d" ] && fail "the package ships /$d"
done
[ -z "$(dpkg-deb -f "$deb" Conffiles)" ] || fail "unexpected conffiles"
for f in usr/sbin/trevik-db usr/sbin/trevik-admin; do
  info=$(file -b "$tree/$f")
  [[ $info == *", stripped"* ]] || fail "$f is not stripped: $info"
  [[ $info == *"pie executable"* ]] || fail "$f is not position-independent: $info"
done
depends=$(dpkg-deb -f "$deb" Depends)
# Libraries come from dpkg-shlibdeps, the interpreter of trevik-call and the zone data by hand.
for lib in libmariadb3 libssh-4 libsqlite3-0 libcurl4 libyaml-cpp0.7 libabsl libc6 libfido2-1 \
  libcbor0.8 python3 tzdata systemd; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
for f in usr/sbin/trevik-db usr/sbin/trevik-cron usr/sbin/trevik-admin usr/sbin/trevik-admin-starter \
  usr/sbin/trevik-infra-add-server; do
  missing=$(ldd "$tree/$f" 2>&1 | grep 'not found')
  [ -z "$missing" ] || fail "$f: $missing"
done

echo "== units"
check_units "$tree" "$tree/lib/systemd/system" yes

# The maintainer scripts run outside the root (DPKG_ROOT names it). Stand-ins for the host's
# service manager keep them from reaching a systemd that may run on this machine.
mkdir -p "$work/shim"
for c in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/shim/calls"\n' "$c" "$work" >"$work/shim/$c"
  chmod +x "$work/shim/$c"
done
run_dpkg() {
  local root=$1
  shift
  PATH=$work/shim:$PATH dpkg --root="$root" --force-script-chrootless --force-depends \
    --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 || {
    fail "dpkg $*: $(grep -v 'depends on\|is not installed\|dependency problems' "$work/dpkg.log")"
    return 1
  }
}

if [ "$(id -u)" -ne 0 ]; then
  finish "package tree and units checked; maintainer scripts skipped (dpkg --root needs root)"
fi
echo "== fresh install"
fresh=$work/fresh
new_root "$fresh"
if run_dpkg "$fresh" -i "$deb"; then
  check_fresh "$fresh"
  # Installed but not enabled: nothing may start before the console has its first user.
  find "$fresh/etc" -name 'trevik-*.service' | grep -q . && fail "a unit was enabled on install"
  [ -e "$work/shim/calls" ] && grep -q 'start\|enable' "$work/shim/calls" &&
    fail "the host's service manager was asked: $(cat "$work/shim/calls")"

  echo "== upgrade (the same package again)"
  touch "$fresh/secrets/admin_users.yaml"
  chmod 600 "$fresh/secrets/admin_users.yaml"
  run_dpkg "$fresh" -i "$deb" &&
    [ "$(grep -c '^trevik:' "$fresh/etc/passwd")" = 1 ] || fail "upgrade changed the user"
  expect_mode "$fresh/secrets/admin_users.yaml" 600

  echo "== purge"
  echo "data" >"$fresh/data/infra.db"
  run_dpkg "$fresh" -P trevik
  [ -e "$fresh/usr/sbin/trevik-db" ] && fail "purge left /usr/sbin/trevik-db"
  [ -e "$fresh/lib/systemd/system/trevik-db.service" ] && fail "purge left the units"
  [ "$(cat "$fresh/data/infra.db" 2>/dev/null)" = data ] || fail "purge removed /data/infra.db"
  [ -f "$fresh/secrets/admin_users.yaml" ] || fail "purge removed the console's user file"
fi

echo "== install over existing configuration"
kept=$work/kept
new_root "$kept"
prepare_kept "$kept"
run_dpkg "$kept" -i "$deb" && check_kept "$kept"

echo "== cmake --install with another prefix"
# The units are written at install time, so they start the programs under the prefix given.
staged=$work/staged
if DESTDIR=$staged cmake --install "$(dirname "$deb")/tree" --prefix /opt/trevik >"$work/install.log" 2>&1; then
  expect_mode "$staged/opt/trevik/sbin/trevik-cron" 755
  expect_mode "$staged/opt/trevik/bin/trevik-call" 755
  exec_start=$(unit_value "$staged/lib/systemd/system" trevik-cron.service ExecStart)
  [[ $exec_start == "/opt/trevik/sbin/trevik-cron "* ]] || fail "unit under /opt starts: $exec_start"
else
  fail "cmake --install: $(tail -5 "$work/install.log")"
fi
finish "package checks passed"
