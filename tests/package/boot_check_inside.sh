#!/bin/bash
# Runs inside the booted throw-away copy (see boot_test.sh): the README's deployment steps,
# then what an operator would look at. Prints one line per failed check and a verdict.
set -uo pipefail
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# wait_for SECONDS COMMAND...: until the command succeeds, or fail.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

echo "== install"
# As the README says: apt resolves the libraries (all present in this copy of the machine).
DEBIAN_FRONTEND=noninteractive apt-get install -y /root/trevik.deb >/root/dpkg.log 2>&1 ||
  fail "apt-get install: $(tail -5 /root/dpkg.log)"
for u in trevik-db trevik-cron trevik-admin; do
  state=$(systemctl is-enabled $u.service 2>&1)
  [ "$state" = disabled ] || fail "$u is $state after installation, want disabled"
  systemctl is-active --quiet $u.service && fail "$u runs before it was enabled"
done

echo "== first console user, enable and start"
printf 'correct horse battery\ncorrect horse battery\n' |
  runuser -u trevik -- trevik-admin-starter -secrets /secrets -username admin >/root/starter.log 2>&1 ||
  fail "trevik-admin-starter: $(cat /root/starter.log)"
systemctl enable --now trevik-db trevik-cron trevik-admin >/root/enable.log 2>&1 ||
  fail "systemctl enable --now: $(cat /root/enable.log)"
for u in trevik-db trevik-cron trevik-admin; do
  wait_for 10 systemctl is-active --quiet $u.service ||
    fail "$u is $(systemctl is-active $u.service): $(journalctl -u $u --no-pager -n 5)"
done
wait_for 10 test -S /run/trevik-db/trevik-db.1.sock || fail "no trevik-db socket"
wait_for 10 test -S /run/trevik-cron/trevik-cron.1.sock || fail "no trevik-cron socket"
for s in db cron; do
  mode=$(stat -L -c '%a %U %G' /run/trevik-$s.1.sock 2>&1)
  [ "$mode" = "660 trevik trevik" ] || fail "/run/trevik-$s.1.sock (through the link): $mode"
  trevik-call /run/trevik-$s.1.sock health >/root/call.log 2>&1 ||
    fail "health through /run/trevik-$s.1.sock: $(cat /root/call.log)"
done
wait_for 10 curl -sf -o /dev/null http://127.0.0.1:9000/admin/login ||
  fail "the console's sign-in page does not answer"
page=$(curl -s http://127.0.0.1:9000/admin/login)
[[ $page == *"<form"* ]] || fail "the sign-in page has no form: ${page:0:200}"
# Signed in as the user trevik-admin-starter made, the dashboard's health panel shows whether
# the console reaches both services through the socket paths its unit gives it.
jar=/root/cookies
curl -s -c "$jar" -b "$jar" -o /dev/null --data-urlencode username=admin \
  --data-urlencode 'password=correct horse battery' http://localhost:9000/admin/login
health=$(curl -s -b "$jar" http://localhost:9000/admin/api/services/health)
for s in trevik-db trevik-cron; do
  [[ $health == *"<strong>$s</strong> <span class=\"badge badge-ok\">OK"* ]] ||
    fail "the console does not reach $s: ${health:0:300}"
done

echo "== sandbox as the services see it"
# main_pid UNIT: the unit's main process; fails when it has none.
main_pid() {
  local p
  p=$(systemctl show -p MainPID --value "$1")
  [ -n "$p" ] && [ "$p" != 0 ] && echo "$p"
}
# In the mount namespace of a service: writes as its user where it must write, and as root
# where it must not (root, so that only the read-only mounts can stop the write).
as_service() { nsenter -t "$1" -m -S "$(id -u trevik)" -G "$(id -g trevik)" -- sh -c "$2"; }
as_root_in() { nsenter -t "$1" -m -- sh -c "$2"; }
if pid=$(main_pid trevik-admin); then
  uid=$(awk '/^Uid:/ { print $2 }' /proc/$pid/status)
  [ "$uid" = "$(id -u trevik)" ] || fail "trevik-admin runs as uid $uid"
  caps=$(awk '/^CapBnd:/ { print $2 }' /proc/$pid/status)
  [ "$caps" = 0000000000000000 ] || fail "trevik-admin keeps capabilities $caps"
  for d in /config/apps /secrets /data; do
    as_service "$pid" "touch $d/.probe && rm $d/.probe" 2>/dev/null || fail "trevik-admin cannot write $d"
  done
  for d in /config /etc /usr /var/lib/trevik; do
    as_root_in "$pid" "touch $d/.probe" 2>/dev/null && fail "trevik-admin's namespace can write $d"
  done
else
  fail "trevik-admin has no main process"
fi
mkdir -p /home/someone && touch /home/someone/file
if dbpid=$(main_pid trevik-db); then
  for d in /config/apps /secrets /data; do
    as_root_in "$dbpid" "touch $d/.probe" 2>/dev/null && fail "trevik-db's namespace can write $d"
  done
  as_root_in "$dbpid" "test -e /home/someone/file" && fail "trevik-db sees /home"
else
  fail "trevik-db has no main process"
fi

echo "== restart after a crash"
[ -n "$dbpid" ] && kill -SEGV "$dbpid"
[ -n "$dbpid" ] && wait_for 15 sh -c "systemctl is-active --quiet trevik-db && [ \"\$(systemctl show -p MainPID --value trevik-db)\" != $dbpid ] && [ \"\$(systemctl show -p MainPID --value trevik-db)\" != 0 ]" ||
  fail "trevik-db was not restarted after a crash"
wait_for 10 trevik-call /run/trevik-db.1.sock health || fail "trevik-db does not answer after its restart"

echo "== an app placed by the operator, then reload"
mkdir -p /config/apps/shop
cat >/config/apps/shop/app.yaml <<'YAML'
app: shop
version: "1.0"
base_path: /shop
hosts:
    - shop.example.com
database:
    host: 127.0.0.1
    port: 3306
    user: shop
    password_file: /secrets/shop_db_pass
    name: shop
auth:
    jwt_secret_file: /secrets/shop_jwt_secret
YAML
echo shop-password | install -o trevik -g trevik -m 0600 /dev/stdin /secrets/shop_db_pass
echo secret-secret-secret-secret | install -o trevik -g trevik -m 0600 /dev/stdin /secrets/shop_jwt_secret
cat >/config/apps/shop/cron.yaml <<'YAML'
jobs:
  nightly_ping:
    schedule: "0 3 * * *"
    type: http
    url: http://127.0.0.1:9/ping
YAML
out=$(trevik-call /run/trevik-db.1.sock query '{"app_id":"shop","query":"SELECT 1"}' 2>&1)
[[ $out == *"unknown app"* ]] || fail "before reload trevik-db answers for shop: $out"
out=$(trevik-call /run/trevik-cron.1.sock list 2>&1)
[[ $out == *nightly_ping* ]] && fail "before reload trevik-cron lists shop's job: $out"
db_pid=$(main_pid trevik-db) || fail "trevik-db has no main process"
systemctl reload trevik-db trevik-cron || fail "systemctl reload failed"
sleep 1
[ "$(systemctl show -p MainPID --value trevik-db)" = "$db_pid" ] ||
  fail "reload restarted trevik-db instead of reloading it"
systemctl is-active --quiet trevik-db && systemctl is-active --quiet trevik-cron ||
  fail "a service stopped on reload: $(journalctl -u trevik-db -u trevik-cron --no-pager -n 5)"
# Known now: the query reaches the app's (absent) database and fails there.
out=$(trevik-call /run/trevik-db.1.sock query '{"app_id":"shop","query":"SELECT 1"}' 2>&1)
[[ $out == *'"status": "error"'* && $out != *"unknown app"* ]] ||
  fail "after reload trevik-db does not know the app shop: $out"
out=$(trevik-call /run/trevik-cron.1.sock list 2>&1)
[[ $out == *nightly_ping* ]] || fail "after reload trevik-cron does not list shop's job: $out"

echo "== stop"
systemctl stop trevik-admin trevik-cron trevik-db
for u in trevik-db trevik-cron trevik-admin; do
  r=$(systemctl show -p Result --value $u)
  [ "$r" = success ] || fail "$u stopped with result $r"
done
[ -e /run/trevik-db/trevik-db.1.sock ] && fail "the trevik-db socket outlived its service"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "package boot checks passed"
