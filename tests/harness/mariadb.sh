# A private MariaDB server on a free loopback port, in a directory of its own.
# mariadb_start <dir> exports:
#   TREVIK_TEST_MYSQL_HOST, TREVIK_TEST_MYSQL_PORT, TREVIK_TEST_MYSQL_SOCKET,
#   TREVIK_TEST_MYSQL_USER, TREVIK_TEST_MYSQL_PASSWORD (an account with every privilege),
#   TREVIK_TEST_MYSQL_PID
# mariadb_stop stops it.

mariadb_bin() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [ -x "/usr/sbin/$name" ]; then echo "/usr/sbin/$name"; return 0; fi
  done
  return 1
}

mariadb_start() {
  local dir=$1
  local server install client
  server=$(mariadb_bin mariadbd mysqld) || { echo "mariadb server not installed" >&2; return 1; }
  install=$(mariadb_bin mariadb-install-db mysql_install_db) || return 1
  client=$(mariadb_bin mariadb mysql) || return 1
  # Temporary tables of its own: in a /tmp shared with other servers, the install's file
  # names (made of the pid) can meet another server's.
  mkdir -p "$dir/data" "$dir/tmp"
  local port; port=$(free_port)
  local sock="$dir/mysqld.sock"
  local asroot=()
  if [ "$(id -u)" -eq 0 ]; then asroot=(--user=root); fi
  "$install" --no-defaults "${asroot[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  "${TIED[@]}" "$server" --no-defaults "${asroot[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
    --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --skip-name-resolve --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=2 \
    --max-connections=2000 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci &
  local pid=$!
  if ! wait_for 60 "$client" --no-defaults -uroot --socket="$sock" -e 'SELECT 1'; then
    echo "mariadb did not start:" >&2; cat "$dir/error.log" >&2; return 1
  fi
  "$client" --no-defaults -uroot --socket="$sock" <<'SQL'
CREATE USER IF NOT EXISTS 'trevik_test'@'127.0.0.1' IDENTIFIED BY 'trevik-test-pass';
GRANT ALL PRIVILEGES ON *.* TO 'trevik_test'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  export TREVIK_TEST_MYSQL_HOST=127.0.0.1
  export TREVIK_TEST_MYSQL_PORT=$port
  export TREVIK_TEST_MYSQL_SOCKET=$sock
  export TREVIK_TEST_MYSQL_USER=trevik_test
  export TREVIK_TEST_MYSQL_PASSWORD=trevik-test-pass
  export TREVIK_TEST_MYSQL_PID=$pid
  export TREVIK_TEST_MYSQL_SERVER=$server
  export TREVIK_TEST_MYSQL_DIR=$dir
}

mariadb_stop() {
  if [ -n "${TREVIK_TEST_MYSQL_PID:-}" ]; then
    kill "$TREVIK_TEST_MYSQL_PID" 2>/dev/null || true
    wait "$TREVIK_TEST_MYSQL_PID" 2>/dev/null || true
    unset TREVIK_TEST_MYSQL_PID
  fi
}
