#!/usr/bin/env python3
"""trevik-cron with 10,000 jobs due every minute against an HTTP endpoint that accepts and never
answers: threads, RSS and `status` latency while the runs hang, and the time from SIGTERM to
exit. Each binary given on the command line runs in turn; the table puts them side by side.

  bench/cron_load.py NAME=path/to/trevik-cron [NAME=path ...] [--seconds 60]

bench/cron_load.sh builds the trevik-cron of an older commit and compares it with this one.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import (SilentPeer, call, print_table, shown, side_by_side,  # noqa: E402
                     start_cron, stop)

APPS, JOBS_PER_APP = 10, 1000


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
    endpoint = SilentPeer()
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
        p, sock = start_cron(binary, work)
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
        stop_s = None if aborted else stop(p, 60)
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
    args, rows = side_by_side(lambda path, args: run_one(path, args.seconds),
                              lambda ap: ap.add_argument("--seconds", type=int, default=60))
    print_table(f"trevik-cron, {APPS * JOBS_PER_APP} jobs due every minute, endpoint silent, "
                f"{args.seconds} s after the first due scan",
                [("threads", ">8", lambda r: r["threads"]),
                 ("RSS MiB", ">8", lambda r: r["rss"]),
                 ("status p50 ms", ">14", lambda r: shown(r["p50"])),
                 ("status max ms", ">14", lambda r: shown(r["max"])),
                 ("list p50 ms", ">12", lambda r: shown(r["list_p50"])),
                 ("list max ms", ">12", lambda r: shown(r["list_max"])),
                 ("failed", ">7", lambda r: r["failed"]),
                 ("conns", ">6", lambda r: r["connections"]),
                 ("SIGTERM->exit s", ">16", lambda r: shown(r["stop"], "{:.2f}")),
                 ("exit", "", lambda r: r["exit"])],
                rows)

if __name__ == "__main__":
    main()
