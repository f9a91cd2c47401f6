#!/usr/bin/env bash
# The Debian package as an operator gets it: its tree and modes, its library dependencies, its
# units as systemd reads them, and its maintainer scripts run by a real dpkg into throw-away
# roots (a fresh machine, one with configuration already in place, an upgrade, a purge).
#   tests/package/package_test.sh [DEB]   DEB defaults to the newest build-package/trevik_*.deb
# Exits 77 (skipped) when no package was built: `make package` (part of `make test`) makes it.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
deb=${1:-$(ls -t "$top"/build-package/trevik_*.deb 2>/dev/null | head -1)}
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "no package: run make package first"
  exit 77
fi
work=$(mktemp -d /tmp/trevik-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect_mode PATH MODE [UID]: the file exists with exactly that mode (and owner).
expect_mode() {
  local path=$1 mode=$2 uid=${3:-}
  if [ ! -e "$path" ] && [ ! -L "$path" ]; then
    fail "${path#"$work"/} missing"
    return
  fi
  local got
  got=$(stat -c %a "$path")
  [ "$got" = "$mode" ] || fail "${path#"$work"/} has mode $got, want $mode"
  if [ -n "$uid" ]; then
    got=$(stat -c %u "$path")
    [ "$got" = "$uid" ] || fail "${path#"$work"/} owned by uid $got, want $uid"
  fi
}
# unit_value ROOT UNIT KEY: the values of KEY in the unit, one per line.
unit_value() {
  sed -n "s/^$3=//p" "$1/lib/systemd/system/$2"
}

echo "== tree of $(basename "$deb")"
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
for f in usr/sbin/trevik-db usr/sbin/trevik-cron usr/sbin/trevik-admin \
  usr/sbin/trevik-admin-starter usr/bin/trevik-call; do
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
  file -b "$tree/$f" | grep -q 'stripped' && ! file -b "$tree/$f" | grep -q 'not stripped' ||
    fail "$f is not stripped"
  file -b "$tree/$f" | grep -q 'pie executable' || fail "$f is not position-independent"
done
depends=$(dpkg-deb -f "$deb" Depends)
# Libraries come from dpkg-shlibdeps, the interpreter of trevik-call and the zone data by hand.
for lib in libmariadb3 libssh-4 libsqlite3-0 libcurl4 libyaml-cpp0.7 libabsl libc6 python3 tzdata \
  systemd; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
for f in usr/sbin/trevik-db usr/sbin/trevik-cron usr/sbin/trevik-admin usr/sbin/trevik-admin-starter; do
  missing=$(ldd "$tree/$f" 2>&1 | grep 'not found')
  [ -z "$missing" ] || fail "$f: $missing"
done

echo "== units"
# systemd-analyze reads the units inside a root: give it the package tree with the system's
# targets and the kill(1) of ExecReload, so the check covers exactly the shipped paths.
mkdir -p "$tree/usr/bin" "$tree/lib/systemd/system"
cp /lib/systemd/system/*.target "$tree/lib/systemd/system/"
cp "$(type -P kill)" "$tree/usr/bin/kill"
ln -s usr/bin "$tree/bin"
units=(trevik-db.service trevik-cron.service trevik-admin.service)
# Unknown keys and unparsable values are only warnings for systemd: any output is a failure.
out=$(cd "$tree/lib/systemd/system" &&
  MANPATH=$tree/usr/share/man systemd-analyze verify --root="$tree" "${units[@]}" 2>&1)
rc=$?
[ $rc -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (rc $rc): $out"
for u in "${units[@]}"; do
  # Exposure on systemd's scale of 0 to 10 (checked as tenths): 1.5 today; 2.0 leaves room for
  # small changes but not for dropping the file-system or system-call restrictions.
  out=$(systemd-analyze security --offline=yes --root="$tree" --threshold=20 "$u" 2>&1) ||
    fail "$u: $(echo "$out" | tail -1)"
  [ "$(unit_value "$tree" "$u" User)" = trevik ] || fail "$u does not run as trevik"
  [ "$(unit_value "$tree" "$u" Restart)" = on-failure ] || fail "$u: Restart is not on-failure"
done
# The sockets the services make are those the others call, the default paths lead to them, and
# each lies in its service's own runtime directory (one per service: stopping one service
# removes only its own directory).
sock_db=$(unit_value "$tree" trevik-db.service ExecStart | sed -n 's/.* -socket \([^ ]*\).*/\1/p')
sock_cron=$(unit_value "$tree" trevik-cron.service ExecStart | sed -n 's/.* -socket \([^ ]*\).*/\1/p')
[ "$(dirname "$sock_db")" = "/run/$(unit_value "$tree" trevik-db.service RuntimeDirectory)" ] ||
  fail "trevik-db socket $sock_db is not in its RuntimeDirectory"
[ "$(dirname "$sock_cron")" = "/run/$(unit_value "$tree" trevik-cron.service RuntimeDirectory)" ] ||
  fail "trevik-cron socket $sock_cron is not in its RuntimeDirectory"
unit_value "$tree" trevik-cron.service ExecStart | grep -q -- "-db-socket $sock_db\( \|$\)" ||
  fail "trevik-cron does not call trevik-db at $sock_db"
admin_exec=$(unit_value "$tree" trevik-admin.service ExecStart)
[[ $admin_exec == *"-db-socket $sock_db "* ]] || fail "trevik-admin does not call trevik-db at $sock_db"
[[ $admin_exec == *"-cron-socket $sock_cron "* ]] ||
  fail "trevik-admin does not call trevik-cron at $sock_cron"
for u in trevik-db trevik-cron; do
  [ "$(unit_value "$tree" $u.service ExecReload)" = '/bin/kill -HUP $MAINPID' ] ||
    fail "$u.service has no SIGHUP reload"
done
unit_value "$tree" trevik-cron.service After | grep -q 'trevik-db.service' ||
  fail "trevik-cron is not ordered after trevik-db"
for dep in trevik-db.service trevik-cron.service; do
  unit_value "$tree" trevik-admin.service After | grep -q "$dep" ||
    fail "trevik-admin is not ordered after $dep"
done

# A root as dpkg needs it: its database and the base accounts of a Debian system.
new_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/etc"
  touch "$1/var/lib/dpkg/status" "$1/var/lib/dpkg/available"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$1/etc/passwd"
  echo 'root:x:0:' >"$1/etc/group"
}
# The maintainer scripts run outside the root (DPKG_ROOT names it). Stand-ins for the host's
# service manager keep them from reaching a systemd that may run on the machine.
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
trevik_uid() { awk -F: '$1 == "trevik" { print $3 }' "$1/etc/passwd"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "== maintainer scripts skipped: dpkg --root needs root to set owners"
else
  echo "== fresh install"
  fresh=$work/fresh
  new_root "$fresh"
  if run_dpkg "$fresh" -i "$deb"; then
    entry=$(grep '^trevik:' "$fresh/etc/passwd")
    IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
    [ -n "$uid" ] && [ "$uid" -lt 1000 ] && [ "$uid" -gt 0 ] || fail "trevik is not a system user: $entry"
    [ "$home" = /var/lib/trevik ] || fail "trevik's home is $home"
    [ "$shell" = /usr/sbin/nologin ] || fail "trevik's shell is $shell"
    grep -q "^trevik:x:$gid:" "$fresh/etc/group" || fail "no group trevik with gid $gid"
    expect_mode "$fresh/config" 755 0
    expect_mode "$fresh/config/apps" 750 "$uid"
    expect_mode "$fresh/secrets" 700 "$uid"
    expect_mode "$fresh/data" 750 "$uid"
    expect_mode "$fresh/var/lib/trevik/.ssh" 700 "$uid"
    [ "$(stat -c %g "$fresh/secrets")" = "$gid" ] || fail "/secrets is not in group trevik"
    for s in db cron; do
      target=$(readlink "$fresh/run/trevik-$s.1.sock")
      want=$sock_db
      [ $s = cron ] && want=$sock_cron
      [ "$target" = "$want" ] || fail "/run/trevik-$s.1.sock leads to '$target', want $want"
    done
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
  mkdir -p "$kept/config/apps/shop" "$kept/secrets" "$kept/data"
  echo "app: shop" >"$kept/config/apps/shop/app.yaml"
  echo "hunter2" >"$kept/secrets/shop_db_pass"
  chmod 750 "$kept/secrets"
  chmod 775 "$kept/config/apps"
  chown 4242:4242 "$kept/data"
  if run_dpkg "$kept" -i "$deb"; then
    expect_mode "$kept/secrets" 750 0
    expect_mode "$kept/config/apps" 775 0
    [ "$(stat -c %u "$kept/data")" = 4242 ] || fail "install took /data from its owner"
    [ "$(cat "$kept/config/apps/shop/app.yaml")" = "app: shop" ] || fail "app.yaml changed"
    [ "$(cat "$kept/secrets/shop_db_pass")" = hunter2 ] || fail "a secret changed"
    expect_mode "$kept/var/lib/trevik" 750 "$(trevik_uid "$kept")"
  fi
fi

echo "== cmake --install with another prefix"
# The units are written at install time, so they start the programs under the prefix given.
staged=$work/staged
if DESTDIR=$staged cmake --install "$(dirname "$deb")/tree" --prefix /opt/trevik >"$work/install.log" 2>&1; then
  expect_mode "$staged/opt/trevik/sbin/trevik-cron" 755
  expect_mode "$staged/opt/trevik/bin/trevik-call" 755
  exec_start=$(unit_value "$staged" trevik-cron.service ExecStart)
  [[ $exec_start == "/opt/trevik/sbin/trevik-cron "* ]] || fail "unit under /opt starts: $exec_start"
else
  fail "cmake --install: $(tail -5 "$work/install.log")"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "package checks passed"
