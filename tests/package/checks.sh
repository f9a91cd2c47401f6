# Checks shared by units_test.sh (the units and tmpfiles.d entries of a build, in make test) and
# package_test.sh (the same inside the Debian package). Sourced; the caller sets $work.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "$1"
  exit 0
}
# expect_mode PATH MODE [UID]: the file exists with exactly that mode (and owner).
expect_mode() {
  local path=$1 mode=$2 uid=${3:-} got
  if [ ! -e "$path" ] && [ ! -L "$path" ]; then
    fail "${path#"$work"/} missing"
    return
  fi
  got=$(stat -c %a "$path")
  [ "$got" = "$mode" ] || fail "${path#"$work"/} has mode $got, want $mode"
  if [ -n "$uid" ]; then
    got=$(stat -c %u "$path")
    [ "$got" = "$uid" ] || fail "${path#"$work"/} owned by uid $got, want $uid"
  fi
}
# unit_value UNITDIR UNIT KEY: the values of KEY in the unit, one per line.
unit_value() {
  sed -n "s/^$3=//p" "$1/$2"
}
# socket_of UNITDIR UNIT: the path given to -socket.
socket_of() {
  unit_value "$1" "$2" ExecStart | sed -n 's/.* -socket \([^ ]*\).*/\1/p'
}

# check_units ROOT UNITDIR [yes]: the three units as systemd reads them inside ROOT (which
# holds the programs they start), and how they fit together; "yes": their manual page too.
check_units() {
  local root=$1 dir=$2 man=${3:-no} out rc u dep
  # systemd-analyze reads a unit inside a root: give it the system's targets and the kill(1)
  # of ExecReload besides, so the check covers exactly the paths the units name.
  mkdir -p "$root/usr/bin" "$root/lib/systemd/system"
  cp /lib/systemd/system/*.target "$root/lib/systemd/system/"
  cp "$(type -P kill)" "$root/usr/bin/kill"
  [ -e "$root/bin" ] || ln -s usr/bin "$root/bin"
  local units=(trevik-db.service trevik-cron.service trevik-admin.service)
  # Unknown keys and unparsable values are only warnings for systemd: any output is a failure.
  out=$(cd "$dir" && MANPATH=$root/usr/share/man systemd-analyze verify --man="$man" --root="$root" \
    "${units[@]}" 2>&1)
  rc=$?
  [ $rc -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (rc $rc): $out"
  for u in "${units[@]}"; do
    # Exposure on systemd's scale of 0 to 10 (the threshold in tenths): 1.4 today; 2.0 leaves
    # room for small changes but not for dropping the file-system or system-call restrictions.
    out=$(systemd-analyze security --offline=yes --root="$root" --threshold=20 "$dir/$u" 2>&1) ||
      fail "$u: $(echo "$out" | tail -1)"
    [ "$(unit_value "$dir" "$u" User)" = trevik ] || fail "$u does not run as trevik"
    [ "$(unit_value "$dir" "$u" Restart)" = on-failure ] || fail "$u: Restart is not on-failure"
  done
  # The sockets the services make are those the others call, and each lies in its service's
  # own runtime directory (stopping one service removes only its own directory).
  sock_db=$(socket_of "$dir" trevik-db.service)
  sock_cron=$(socket_of "$dir" trevik-cron.service)
  [ "$(dirname "$sock_db")" = "/run/$(unit_value "$dir" trevik-db.service RuntimeDirectory)" ] ||
    fail "trevik-db socket '$sock_db' is not in its RuntimeDirectory"
  [ "$(dirname "$sock_cron")" = "/run/$(unit_value "$dir" trevik-cron.service RuntimeDirectory)" ] ||
    fail "trevik-cron socket '$sock_cron' is not in its RuntimeDirectory"
  unit_value "$dir" trevik-cron.service ExecStart | grep -q -- "-db-socket $sock_db\( \|$\)" ||
    fail "trevik-cron does not call trevik-db at $sock_db"
  local admin
  admin=$(unit_value "$dir" trevik-admin.service ExecStart)
  [[ $admin == *"-db-socket $sock_db "* ]] || fail "trevik-admin does not call trevik-db at $sock_db"
  [[ $admin == *"-cron-socket $sock_cron "* ]] ||
    fail "trevik-admin does not call trevik-cron at $sock_cron"
  for u in trevik-db trevik-cron trevik-admin; do
    [ "$(unit_value "$dir" $u.service ExecReload)" = '/bin/kill -HUP $MAINPID' ] ||
      fail "$u.service has no SIGHUP reload"
  done
  unit_value "$dir" trevik-cron.service After | grep -q 'trevik-db.service' ||
    fail "trevik-cron is not ordered after trevik-db"
  for dep in trevik-db.service trevik-cron.service; do
    unit_value "$dir" trevik-admin.service After | grep -q "$dep" ||
      fail "trevik-admin is not ordered after $dep"
  done
}

# new_root DIR: a root as dpkg and systemd-sysusers need it: the dpkg database and the base
# accounts of a Debian system.
new_root() {
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/etc"
  touch "$1/var/lib/dpkg/status" "$1/var/lib/dpkg/available"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$1/etc/passwd"
  echo 'root:x:0:' >"$1/etc/group"
}
trevik_uid() { awk -F: '$1 == "trevik" { print $3 }' "$1/etc/passwd"; }

# check_fresh ROOT: after installation on a machine without trevik: the system user, the
# directories with their modes and owners, the links from the default socket paths.
check_fresh() {
  local root=$1 entry uid gid home shell s target want
  entry=$(grep '^trevik:' "$root/etc/passwd")
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  [ -n "$uid" ] && [ "$uid" -lt 1000 ] && [ "$uid" -gt 0 ] || fail "trevik is not a system user: $entry"
  [ "$home" = /var/lib/trevik ] || fail "trevik's home is $home"
  [ "$shell" = /usr/sbin/nologin ] || fail "trevik's shell is $shell"
  grep -q "^trevik:x:$gid:" "$root/etc/group" || fail "no group trevik with gid $gid"
  expect_mode "$root/config" 755 0
  expect_mode "$root/config/apps" 750 "$uid"
  expect_mode "$root/secrets" 700 "$uid"
  expect_mode "$root/data" 750 "$uid"
  expect_mode "$root/var/lib/trevik" 750 "$uid"
  expect_mode "$root/var/lib/trevik/.ssh" 700 "$uid"
  [ "$(stat -c %g "$root/secrets")" = "$gid" ] || fail "/secrets is not in group trevik"
  for s in db cron; do
    target=$(readlink "$root/run/trevik-$s.1.sock")
    want=$sock_db
    [ $s = cron ] && want=$sock_cron
    [ "$target" = "$want" ] || fail "/run/trevik-$s.1.sock leads to '$target', want $want"
  done
}

# prepare_kept ROOT / check_kept ROOT: configuration an operator made before installing, with
# its own modes and owners, is found unchanged afterwards.
prepare_kept() {
  mkdir -p "$1/config/apps/shop" "$1/secrets" "$1/data"
  echo "app: shop" >"$1/config/apps/shop/app.yaml"
  echo "hunter2" >"$1/secrets/shop_db_pass"
  chmod 750 "$1/secrets"
  chmod 775 "$1/config/apps"
  chown 4242:4242 "$1/data"
  chmod 770 "$1/data"
}
check_kept() {
  expect_mode "$1/secrets" 750 0
  expect_mode "$1/config/apps" 775 0
  expect_mode "$1/data" 770 4242
  [ "$(cat "$1/config/apps/shop/app.yaml")" = "app: shop" ] || fail "app.yaml changed"
  [ "$(cat "$1/secrets/shop_db_pass")" = hunter2 ] || fail "a secret changed"
  expect_mode "$1/var/lib/trevik" 750 "$(trevik_uid "$1")"
}
