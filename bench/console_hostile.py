#!/usr/bin/env python3
"""trevik-admin under hostile clients and silent services, side by side for the given binaries
(each probe on a freshly started console):

  - a normal client's GET /admin/login (p50/p99, failures) alone; while one address holds 1,000
    connections trickling their headers; while that address keeps reopening them; while 1,000
    such connections come from 50 addresses (20 each, so only the cap of 1,000 in all binds);
  - with the db, logs and cron sockets accepting and never answering: the time one services
    panel takes alone, then 100 panels at once, the sign-in page's latency meanwhile, the
    connections the services saw and how long the panels took.

  bench/console_hostile.py NAME=path/to/trevik-admin [NAME=path ...] [--seconds 20]
"""
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import crypt  # noqa: E402  (bcrypt through libxcrypt; Python 3.11 still has it)
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import SilentPeer, print_table, shown, side_by_side, stop  # noqa: E402

ATTACKER = "127.0.7.1"
NORMAL = "127.0.7.2"
SLOW_HEAD = b"GET /admin/login HTTP/1.1\r\nHost: x\r\nX-Slow: "


def free_port():
    """A free port below the ephemeral range, which the probes' own connections fill."""
    import random
    while True:
        port = random.randint(20000, 30000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()


class Console:
    def __init__(self, binary, services=None):
        self.dir = tempfile.mkdtemp(prefix="console-hostile-")
        secrets = os.path.join(self.dir, "secrets")
        os.makedirs(secrets)
        os.makedirs(os.path.join(self.dir, "config", "apps"))
        with open(os.path.join(secrets, "session_secret"), "w") as f:
            f.write("bench-session-secret-0123456789abcdef\n")
        os.chmod(os.path.join(secrets, "session_secret"), 0o600)
        pw = crypt.crypt("alice-password-1", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
        with open(os.path.join(secrets, "admin_users.yaml"), "w") as f:
            f.write(f"session:\n  secret_file: {secrets}/session_secret\n"
                    "rate_limit:\n  login_max: 1000000\n  login_window: 60\n"
                    "users:\n  - username: alice\n"
                    f"    password_hash: \"{pw}\"\n    role: super_admin\n"
                    "    email: alice@example.com\n")
        os.chmod(os.path.join(secrets, "admin_users.yaml"), 0o600)
        services = services or {}
        self.port = free_port()
        self.log = open(os.path.join(self.dir, "console.log"), "w")
        self.proc = subprocess.Popen(
            [binary, "-port", str(self.port), "-config", os.path.join(self.dir, "config"),
             "-secrets", secrets, "-infra-db", os.path.join(self.dir, "infra.db"),
             "-known-hosts", os.path.join(self.dir, "known_hosts"),
             "-trusted-proxies", "127.0.0.1",
             "-db-socket", services.get("db", ""), "-logs-socket", services.get("logs", ""),
             "-cron-socket", services.get("cron", "")],
            stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(300):
            try:
                self.request("/admin/login", timeout=1)
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("console did not start")

    def request(self, target, source=NORMAL, cookie="", timeout=5.0, method="GET", body=b""):
        """One exchange on a fresh connection; (status, headers, body)."""
        s = socket.socket()
        s.settimeout(timeout)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", self.port))
            head = f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            if cookie:
                head += f"Cookie: {cookie}\r\n"
            if method == "POST":
                head += ("Content-Type: application/x-www-form-urlencoded\r\n"
                         f"Content-Length: {len(body)}\r\n")
            s.sendall(head.encode() + b"\r\n" + body)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        if not data.startswith(b"HTTP/1.1 "):
            raise OSError("no answer")
        head, _, rest = data.partition(b"\r\n\r\n")
        return int(data[9:12]), head.decode(errors="replace"), rest

    def login(self):
        _, head, _ = self.request("/admin/login", method="POST",
                                  body=b"username=alice&password=alice-password-1")
        for line in head.split("\r\n"):
            if line.lower().startswith("set-cookie:"):
                return line.split(":", 1)[1].strip().split(";")[0]
        raise RuntimeError("sign-in refused")

    def close(self):
        stop(self.proc, 20)
        shutil.rmtree(self.dir, ignore_errors=True)


def slow_connection(port, source):
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(SLOW_HEAD)
    except OSError:
        s.close()
        raise
    return s


def closed(s):
    """Whether the console closed `s` (poll: descriptors here go past select's 1,024)."""
    p = select.poll()
    p.register(s, select.POLLIN)
    if not p.poll(0):
        return False
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def normal_client(console, seconds=None, count=None):
    """Sequential requests of the normal client: (ok, failed, p50, p99) in ms."""
    lat, failed = [], 0
    end = time.time() + seconds if seconds else None
    n = 0
    while (end is None or time.time() < end) and (count is None or n < count):
        n += 1
        t0 = time.perf_counter()
        try:
            status, _, _ = console.request("/admin/login", timeout=5)
            if status == 200:
                lat.append((time.perf_counter() - t0) * 1000)
            else:
                failed += 1
        except OSError:
            failed += 1
        time.sleep(0.02)
    lat.sort()
    pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else None
    return len(lat), failed, pct(0.5), pct(0.99)


def probe_alone(binary, seconds):
    c = Console(binary)
    try:
        return normal_client(c, count=200)
    finally:
        c.close()


def hold(port, sources, per_source):
    held = []
    for src in sources:
        for _ in range(per_source):
            try:
                held.append(slow_connection(port, src))
            except OSError:
                pass
            # cpp-httplib listens with a backlog of 5: a burst faster than its accept loop
            # overflows the queue and the kernel resets connections it never handed over.
            time.sleep(0.0005)
    return held


def probe_held(binary, seconds, sources, per_source):
    c = Console(binary)
    held = []
    try:
        held = hold(c.port, sources, per_source)
        time.sleep(0.5)
        open_now = sum(1 for s in held if not closed(s))
        return normal_client(c, count=200) + (open_now,)
    finally:
        for s in held:
            s.close()
        c.close()


def probe_reopen(binary, seconds):
    """The attacker keeps up to 1,000 slow connections open, reopening each one closed."""
    c = Console(binary)
    stop = threading.Event()
    opened = [0]

    def attacker():
        held = []
        while not stop.is_set():
            held = [s for s in held if not closed(s) or s.close()]
            while len(held) < 1000 and not stop.is_set():
                opened[0] += 1
                try:
                    held.append(slow_connection(c.port, ATTACKER))
                except OSError:
                    break
                time.sleep(0.0005)
            time.sleep(0.01)
        for s in held:
            s.close()

    t = threading.Thread(target=attacker)
    t.start()
    try:
        time.sleep(1)
        return normal_client(c, seconds=seconds) + (opened[0],)
    finally:
        stop.set()
        t.join()
        c.close()


def probe_services(binary):
    d = tempfile.mkdtemp(prefix="console-silent-")
    services = {k: os.path.join(d, f"{k}.sock") for k in ("db", "logs", "cron")}
    peers = [SilentPeer(p, backlog=1024) for p in services.values()]
    c = Console(binary, services)
    try:
        cookie = c.login()
        t0 = time.perf_counter()
        c.request("/admin/api/services/health", cookie=cookie, timeout=60)
        alone = time.perf_counter() - t0
        time.sleep(1.2)  # past any reuse of that answer
        before = sum(len(p.held) for p in peers)
        panel_times = []
        lock = threading.Lock()

        def panel():
            t = time.perf_counter()
            try:
                c.request("/admin/api/services/health", cookie=cookie, timeout=60)
            except OSError:
                pass
            with lock:
                panel_times.append(time.perf_counter() - t)

        threads = [threading.Thread(target=panel) for _ in range(100)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        login_lat = []
        while any(t.is_alive() for t in threads):
            t1 = time.perf_counter()
            try:
                c.request("/admin/login", timeout=30)
                login_lat.append((time.perf_counter() - t1) * 1000)
            except OSError:
                login_lat.append(30000.0)
            time.sleep(0.1)
        for t in threads:
            t.join()
        login_lat.sort()
        return {
            "alone_s": alone,
            "panels_max_s": max(panel_times),
            "login_p50": login_lat[len(login_lat) // 2] if login_lat else None,
            "login_max": login_lat[-1] if login_lat else None,
            "calls": sum(len(p.held) for p in peers) - before,
        }
    finally:
        c.close()
        for p in peers:
            p.close()
        shutil.rmtree(d, ignore_errors=True)


def main():
    def run(path, args):
        return {"alone": probe_alone(path, args.seconds),
                "one": probe_held(path, args.seconds, [ATTACKER], 1000),
                "reopen": probe_reopen(path, args.seconds),
                "many": probe_held(path, args.seconds,
                                   [f"127.0.8.{i}" for i in range(1, 51)], 20),
                "services": probe_services(path)}

    args, rows = side_by_side(run, lambda ap: ap.add_argument("--seconds", type=int, default=20))
    probes = (("alone", "alone"), ("one", "1 address, 1,000 slow"),
              ("reopen", f"1 address reopening, {args.seconds} s"),
              ("many", "50 addresses x 20 slow"))
    # One line per build and probe: (label, (ok, failed, p50, p99[, open or opened])).
    print_table("trevik-admin, normal client GET /admin/login (ok/failed, p50/p99 ms; open: "
                "slow connections the console kept; opened: connections the attacker tried)",
                [("probe", "<34", lambda p: p[0]),
                 ("ok", ">5", lambda p: p[1][0]),
                 ("failed", ">7", lambda p: p[1][1]),
                 ("p50", ">8", lambda p: shown(p[1][2])),
                 ("p99", ">8", lambda p: shown(p[1][3])),
                 ("open/opened", ">12", lambda p: shown(p[1][4], "{}") if len(p[1]) > 4 else "")],
                [(name, (label, r[key])) for name, r in rows for key, label in probes])
    print_table("trevik-admin, db/logs/cron sockets silent: one services panel alone, then 100 "
                "at once (the slowest), the sign-in page meanwhile, calls the services received",
                [("panel alone s", ">14", lambda r: f"{r['services']['alone_s']:.2f}"),
                 ("100 panels max s", ">17", lambda r: f"{r['services']['panels_max_s']:.2f}"),
                 ("login p50 ms", ">13", lambda r: shown(r["services"]["login_p50"])),
                 ("login max ms", ">13", lambda r: shown(r["services"]["login_max"])),
                 ("calls", ">6", lambda r: r["services"]["calls"])],
                rows)

if __name__ == "__main__":
    main()
