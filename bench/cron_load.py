#!/usr/bin/env python3
"""trevik-cron with 10,000 jobs due every minute against an HTTP endpoint that accepts and never
answers: threads, RSS and `status` latency while the runs hang, and the time from SIGTERM to
exit. Each binary given on the command line runs in turn; the table puts them side by side.

  bench/cron_load.py NAME=path/to/trevik-cron [NAME=path ...] [--seconds 60]

scripts/cron-load-before builds the trevik-cron of an older commit to compare against.
"""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

APPS, JOBS_PER_APP = 10, 1000


class SilentEndpoint:
    """Accepts every connection and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            r, _, _ = select.select([self.sock], [], [], 0.05)
            if r:
                try:
                    c, _ = self.sock.accept()
                    self.held.append(c)
                except OSError:
                    pass

    def close(self):
        self.stop = True
        self.thread.join()
        for c in self.held:
            c.close()
        self.sock.close()


def call(path, action, params=None, timeout=30.0):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    s.connect(path)
    body = json.dumps({"id": "b1", "action": action, "params": params}).encode()
    s.sendall(struct.pack(">I", len(body)) + body)
    head = b""
    while len(head) < 4:
        chunk = s.recv(4 - len(head))
        if not chunk:
            raise OSError("closed")
        head += chunk
    n = struct.unpack(">I", head)[0]
    data = bytearray()
    while len(data) < n:
        chunk = s.recv(min(1 << 20, n - len(data)))
        if not chunk:
            raise OSError("closed")
        data += chunk
    s.close()
    return json.loads(data)


def proc_stat(pid):
    threads = rss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) // 1024
    except OSError:
        pass
    return threads, rss


def run_one(binary, seconds):
    work = tempfile.mkdtemp(prefix="cron-load-")
    endpoint = SilentEndpoint()
    try:
        for a in range(APPS):
            d = os.path.join(work, "config", "apps", f"app{a}")
            os.makedirs(d)
            with open(os.path.join(d, "app.yaml"), "w") as f:
                f.write(f"app: app{a}\n")
            with open(os.path.join(d, "cron.yaml"), "w") as f:
                f.write("retry:\n  max_attempts: 3\n  delay: 1m\njobs:\n")
                for j in range(JOBS_PER_APP):
                    f.write(f'  j{j}: {{schedule: "* * * * *", type: http, enabled: true, '
                            f"url: http://127.0.0.1:{endpoint.port}/hook}}\n")
        sock = os.path.join(work, "cron.sock")
        log = open(os.path.join(work, "cron.log"), "w")
        p = subprocess.Popen([binary, "-socket", sock, "-config", os.path.join(work, "config"),
                              "-db-socket", "", "-smtp-socket", "", "-logs-socket", ""],
                             stdout=log, stderr=subprocess.STDOUT)
        for _ in range(600):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        # The first scan after the next whole minute makes every job due.
        deadline = time.time() + 150
        while len(endpoint.held) < 1 and time.time() < deadline and p.poll() is None:
            time.sleep(0.1)
        threads = rss = 0
        lat, list_lat = [], []
        failures = 0
        n = 0
        end = time.time() + seconds
        while time.time() < end and p.poll() is None:
            t, r = proc_stat(p.pid)
            threads, rss = max(threads, t), max(rss, r)
            start = time.perf_counter()
            try:
                call(sock, "status", {"limit": 50}, timeout=10)
                lat.append((time.perf_counter() - start) * 1000)
            except Exception:
                failures += 1
            if n % 5 == 0:
                start = time.perf_counter()
                try:
                    call(sock, "list", timeout=10)
                    list_lat.append((time.perf_counter() - start) * 1000)
                except Exception:
                    failures += 1
            n += 1
            time.sleep(0.2)
        aborted = p.poll() is not None
        stop_s = None
        if not aborted:
            t0 = time.perf_counter()
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=60)
                stop_s = time.perf_counter() - t0
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        lat.sort()
        list_lat.sort()
        return {
            "list_p50": list_lat[len(list_lat) // 2] if list_lat else None,
            "list_max": list_lat[-1] if list_lat else None,
            "threads": threads,
            "rss": rss,
            "p50": lat[len(lat) // 2] if lat else None,
            "max": lat[-1] if lat else None,
            "failed": failures,
            "connections": len(endpoint.held),
            "exit": f"{p.returncode}" if not aborted else f"died ({p.returncode})",
            "stop": stop_s,
        }
    finally:
        endpoint.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+", help="NAME=path")
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    rows = []
    for spec in args.binaries:
        name, path = spec.split("=", 1)
        print(f"running {name} ({path}) ...", file=sys.stderr)
        rows.append((name, run_one(path, args.seconds)))
    fmt = lambda v, f: "-" if v is None else f.format(v)
    print(f"\ntrevik-cron, {APPS * JOBS_PER_APP} jobs due every minute, endpoint silent, "
          f"{args.seconds} s after the first due scan")
    print(f"{'build':<10} {'threads':>8} {'RSS MiB':>8} {'status p50 ms':>14} "
          f"{'status max ms':>14} {'list p50 ms':>12} {'list max ms':>12} {'failed':>7} {'conns':>6} {'SIGTERM->exit s':>16} exit")
    for name, r in rows:
        print(f"{name:<10} {r['threads']:>8} {r['rss']:>8} {fmt(r['p50'], '{:.1f}'):>14} "
              f"{fmt(r['max'], '{:.1f}'):>14} {fmt(r['list_p50'], '{:.1f}'):>12} "
              f"{fmt(r['list_max'], '{:.1f}'):>12} {r['failed']:>7} {r['connections']:>6} "
              f"{fmt(r['stop'], '{:.2f}'):>16} {r['exit']}")


if __name__ == "__main__":
    main()
