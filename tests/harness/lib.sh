# Shared helpers for the server scripts of the test harness and the local runner.

# A server started in the background as `"${TIED[@]}" server args... &` is killed by the kernel
# when the shell that started it ends, however that ends: a SIGKILL (a test's time-out) runs no
# trap, and a server left running would hold its port and data for hours. A parent-death signal
# set by setpriv (util-linux) and kept across exec; it is lost only by a program that changes
# its user, which ours do not.
TIED=(setpriv --pdeathsig KILL --)

# Prints a free TCP port on the loopback interface.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_for <seconds> <command...>: retries the command every 0.1 s until it succeeds.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $end ]; then return 1; fi
    sleep 0.1
  done
}
