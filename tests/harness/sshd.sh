# A private OpenSSH server on a free loopback port, for the infrastructure tests.
# It logs in a dedicated non-root account (OpenSSH accepts channel signals such as KILL
# only for non-root logins), with its own host key, client keys and known-hosts files,
# and runs the remote stand-ins (incus, systemctl, an nginx that checks a private
# configuration, an ls that maps /etc/nginx to a private tree) first on the remote PATH.
#
# sshd_start <dir> exports:
#   TREVIK_TEST_SSH_HOST, TREVIK_TEST_SSH_PORT, TREVIK_TEST_SSH_USER
#   TREVIK_TEST_SSH_KEY             unencrypted ed25519 key, OpenSSH format
#   TREVIK_TEST_SSH_KEY_PEM         unencrypted RSA key, PEM format
#   TREVIK_TEST_SSH_KEY_PASSPHRASE  pass-phrase protected key (OpenSSH format)
#   TREVIK_TEST_SSH_KEY_PASSPHRASE_PEM  pass-phrase protected key (PEM format)
#   TREVIK_TEST_SSH_KEY_UNAUTHORIZED unencrypted key that the server does not accept
#   TREVIK_TEST_SSH_KNOWN_HOSTS     known-hosts file made with ssh-keyscan
#   TREVIK_TEST_SSH_KNOWN_HOSTS_WRONG  the same address with a different host key
#   TREVIK_TEST_SSH_KNOWN_HOSTS_HASHED the right key with a hashed host name (ssh-keyscan -H)
#   TREVIK_TEST_SSH_STANDIN_BIN     directory put first on the remote PATH
#   TREVIK_TEST_SSH_STANDIN_DIR     remote state: incus.log, systemctl.log, incus-list.json,
#                                   nginx/ (nginx.conf, sites-available, sites-enabled)
#   TREVIK_TEST_SSH_PID
# sshd_stop stops it.

SSHD_TEST_USER=trevik-sshtest

sshd_start() {
  local dir=$1
  local here; here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  local standins="$here/../stand-ins"
  [ -x /usr/sbin/sshd ] || { echo "openssh-server not installed" >&2; return 1; }
  mkdir -p "$dir"
  chmod 755 "$dir"

  local user
  if [ "$(id -u)" -eq 0 ]; then
    user=$SSHD_TEST_USER
    if ! id "$user" >/dev/null 2>&1; then
      useradd --create-home --home-dir "/home/$user" --shell /bin/sh "$user" || return 1
    fi
    mkdir -p "/home/$user"
    chown "$user:" "/home/$user"
    # useradd leaves the password locked ("!"), which sshd without PAM treats as a
    # locked account for every method; "*" means "no password" and is not locked.
    usermod -p '*' -s /bin/sh "$user" || return 1
    mkdir -p /run/sshd
    chmod 755 /run/sshd
  else
    # Without root, sshd can only log in the account it runs as.
    user=$(id -un)
  fi

  rm -f "$dir"/host_ed25519* "$dir"/other_host_ed25519* "$dir"/client_*
  ssh-keygen -q -t ed25519 -N '' -C trevik-test-host -f "$dir/host_ed25519" || return 1
  ssh-keygen -q -t ed25519 -N '' -C trevik-test-other-host -f "$dir/other_host_ed25519" || return 1
  ssh-keygen -q -t ed25519 -N '' -C trevik-test-client -f "$dir/client_ed25519" || return 1
  ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C trevik-test-pem -f "$dir/client_rsa_pem" || return 1
  ssh-keygen -q -t ed25519 -N 'not-empty' -C trevik-test-pass -f "$dir/client_pass" || return 1
  ssh-keygen -q -t rsa -b 2048 -m PEM -N 'not-empty' -C trevik-test-pass-pem -f "$dir/client_pass_pem" || return 1
  ssh-keygen -q -t ed25519 -N '' -C trevik-test-stranger -f "$dir/client_stranger" || return 1
  cat "$dir/client_ed25519.pub" "$dir/client_rsa_pem.pub" "$dir/client_pass.pub" \
    "$dir/client_pass_pem.pub" >"$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"

  # The remote side: stand-in commands and the state they read and write.
  local bin="$dir/bin" remote="$dir/remote"
  mkdir -p "$bin" "$remote/nginx/sites-available" "$remote/nginx/sites-enabled" "$remote/nginx/tmp"
  cp "$standins/incus" "$standins/systemctl" "$standins/hostname" "$bin/"
  cat >"$bin/nginx" <<NGINX
#!/bin/sh
# The real nginx, pointed at the private configuration under $remote/nginx.
exec /usr/sbin/nginx -p "$remote/nginx/" -c "$remote/nginx/nginx.conf" -e stderr "\$@"
NGINX
  cat >"$bin/ls" <<LS
#!/bin/sh
# ls with /etc/nginx mapped to the private tree, so the test server's real /etc is left alone.
for a in "\$@"; do
  case "\$a" in
    /etc/nginx|/etc/nginx/*) a="$remote/nginx\${a#/etc/nginx}" ;;
  esac
  set -- "\$@" "\$a"
  shift
done
exec /bin/ls "\$@"
LS
  cat >"$remote/nginx/nginx.conf" <<CONF
pid $remote/nginx/tmp/nginx.pid;
error_log stderr;
events {}
http {
    access_log off;
    client_body_temp_path $remote/nginx/tmp/body;
    proxy_temp_path $remote/nginx/tmp/proxy;
    fastcgi_temp_path $remote/nginx/tmp/fastcgi;
    uwsgi_temp_path $remote/nginx/tmp/uwsgi;
    scgi_temp_path $remote/nginx/tmp/scgi;
    include $remote/nginx/sites-enabled/*;
}
CONF
  chmod 755 "$bin"/* "$remote" "$remote/nginx" "$remote/nginx"/*
  if [ "$(id -u)" -eq 0 ]; then chown -R "$user:" "$remote"; fi

  local port; port=$(free_port)
  cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
MaxSessions 64
MaxStartups 64:30:128
LogLevel VERBOSE
SetEnv PATH=$bin:/usr/bin:/bin TREVIK_STANDIN_DIR=$remote
CONF
  /usr/sbin/sshd -t -f "$dir/sshd_config" || return 1
  "${TIED[@]}" /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" </dev/null \
    >"$dir/sshd.out" 2>&1 &
  local pid=$!
  if ! wait_for 20 ssh-keyscan -T 1 -p "$port" -t ed25519 127.0.0.1; then
    echo "sshd did not start:" >&2; cat "$dir/sshd.log" >&2; kill "$pid" 2>/dev/null; return 1
  fi
  # The known-hosts file is made the way an operator adds a server: with ssh-keyscan.
  ssh-keyscan -p "$port" -t ed25519 127.0.0.1 >"$dir/known_hosts" 2>/dev/null
  [ -s "$dir/known_hosts" ] || { echo "ssh-keyscan found no key" >&2; kill "$pid" 2>/dev/null; return 1; }
  ssh-keyscan -H -p "$port" -t ed25519 127.0.0.1 >"$dir/known_hosts_hashed" 2>/dev/null
  echo "[127.0.0.1]:$port $(cut -d' ' -f1-2 "$dir/other_host_ed25519.pub")" >"$dir/known_hosts_wrong"

  export TREVIK_TEST_SSH_HOST=127.0.0.1
  export TREVIK_TEST_SSH_PORT=$port
  export TREVIK_TEST_SSH_USER=$user
  export TREVIK_TEST_SSH_KEY=$dir/client_ed25519
  export TREVIK_TEST_SSH_KEY_PEM=$dir/client_rsa_pem
  export TREVIK_TEST_SSH_KEY_PASSPHRASE=$dir/client_pass
  export TREVIK_TEST_SSH_KEY_PASSPHRASE_PEM=$dir/client_pass_pem
  export TREVIK_TEST_SSH_KEY_UNAUTHORIZED=$dir/client_stranger
  export TREVIK_TEST_SSH_KNOWN_HOSTS=$dir/known_hosts
  export TREVIK_TEST_SSH_KNOWN_HOSTS_WRONG=$dir/known_hosts_wrong
  export TREVIK_TEST_SSH_KNOWN_HOSTS_HASHED=$dir/known_hosts_hashed
  export TREVIK_TEST_SSH_STANDIN_BIN=$bin
  export TREVIK_TEST_SSH_STANDIN_DIR=$remote
  export TREVIK_TEST_SSH_PID=$pid
}

sshd_stop() {
  if [ -n "${TREVIK_TEST_SSH_PID:-}" ]; then
    kill "$TREVIK_TEST_SSH_PID" 2>/dev/null || true
    wait "$TREVIK_TEST_SSH_PID" 2>/dev/null || true
    unset TREVIK_TEST_SSH_PID
  fi
}
