#!/usr/bin/env bash
# The package on a booted systemd: a throw-away copy of this machine (an overlay over / whose
# changes stay in memory) is booted with systemd-nspawn on a private network; inside, the
# package is installed, the first console user made, the three services enabled and started as
# the README says, and then checked: sockets and their default paths, the console's sign-in
# page, a call through each socket, the sandbox as the services see it, a restart after a
# crash, an app placed by hand made reachable by `systemctl reload`. The container powers
# itself off; its report is read from the overlay.
#   tests/package/boot_test.sh DEB     (make package-test builds the package and runs this)
# Exits 77 (skipped) without root, or where containers cannot boot here.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(realpath "${1:?usage: boot_test.sh DEB}")
skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (systemd-container)"
[ -x /lib/systemd/systemd ] || skip "no systemd to boot"

work=$(mktemp -d /tmp/trevik-boot.XXXXXX)
root=$work/root
cleanup() {
  [ -n "${nspawn_pid:-}" ] && kill "$nspawn_pid" 2>/dev/null
  umount "$root" 2>/dev/null
  umount "$work/mem" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mem" "$root"
mount -t tmpfs -o size=512m tmpfs "$work/mem" || skip "cannot mount a tmpfs"
mkdir -p "$work/mem/upper" "$work/mem/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/mem/upper,workdir=$work/mem/work" "$root" ||
  skip "cannot mount an overlay over /"

# The copy boots to multi-user with nothing of this machine's own services (databases, web
# servers, timers), and nothing of trevik installed yet.
rm -f "$root"/etc/systemd/system/multi-user.target.wants/* "$root"/etc/systemd/system/timers.target.wants/*
rm -f "$root"/usr/sbin/policy-rc.d
cp "$deb" "$root/root/trevik.deb"
cp "$top/tests/package/boot_check_inside.sh" "$root/root/check.sh"
cat >"$root/etc/systemd/system/trevik-boot-check.service" <<'EOF'
[Unit]
Description=trevik package check
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/bash /root/check.sh
ExecStopPost=/bin/systemctl --no-block poweroff
StandardOutput=file:/root/check.log
StandardError=inherit
[Install]
WantedBy=multi-user.target
EOF
ln -s ../trevik-boot-check.service "$root/etc/systemd/system/multi-user.target.wants/"

echo "booting the copy..."
timeout 240 systemd-nspawn --quiet --register=no --keep-unit --link-journal=no --directory="$root" \
  --private-network --boot \
  --machine="trevik-check-$$" >"$work/console.log" 2>&1 &
nspawn_pid=$!
wait "$nspawn_pid"
rc=$?
nspawn_pid=
if [ ! -f "$work/mem/upper/root/check.log" ]; then
  tail -20 "$work/console.log"
  [ $rc -eq 124 ] && { echo "FAIL: the container did not finish in time"; exit 1; }
  skip "the container did not boot (systemd-nspawn exit $rc)"
fi
cat "$work/mem/upper/root/check.log"
grep -q '^package boot checks passed$' "$work/mem/upper/root/check.log"
