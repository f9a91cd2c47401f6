#!/usr/bin/env python3
"""trevik-cron with one app flooding the run slots and another app's job due every minute: app
"aaa" has 10,000 http jobs due every minute against an endpoint that accepts and never answers
(one attempt each), app "zzz" one service job due every minute against a db stand-in that
answers at once. For each binary: how many of zzz's minutes came in the window, how many of
them saw its job run, and the job's delay after its minute (p50 and worst).

  bench/cron_fair.py NAME=path/to/trevik-cron [NAME=path ...] [--minutes 3]
"""
import json
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import (SilentPeer, print_table, read_frame, shown,  # noqa: E402
                     side_by_side, start_cron, stop, write_frame)

HOG_JOBS = 10000


class AnsweringService:
    """A protocol peer on a Unix socket that answers every request with success, recording
    when each arrived."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(path)
        self.sock.listen(64)
        self.arrivals = []
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _serve(self, c):
        try:
            while True:
                body = read_frame(c)
                self.arrivals.append(time.time())
                req = json.loads(body)
                write_frame(c, json.dumps({"id": req.get("id"), "status": "success",
                                           "result": {}}).encode())
        except OSError:
            pass
        finally:
            c.close()

    def _run(self):
        while not self.stop:
            r, _, _ = select.select([self.sock], [], [], 0.05)
            if r:
                c, _ = self.sock.accept()
                threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def run_one(binary, minutes):
    work = tempfile.mkdtemp(prefix="cron-fair-")
    endpoint = SilentPeer()
    db = AnsweringService(os.path.join(work, "db.sock"))
    try:
        for app in ("aaa", "zzz"):
            os.makedirs(os.path.join(work, "config", "apps", app))
            with open(os.path.join(work, "config", "apps", app, "app.yaml"), "w") as f:
                f.write(f"app: {app}\n")
        with open(os.path.join(work, "config", "apps", "aaa", "cron.yaml"), "w") as f:
            f.write("retry:\n  max_attempts: 1\njobs:\n")
            for j in range(HOG_JOBS):
                f.write(f'  j{j}: {{schedule: "* * * * *", type: http, enabled: true, '
                        f"url: http://127.0.0.1:{endpoint.port}/hook}}\n")
        with open(os.path.join(work, "config", "apps", "zzz", "cron.yaml"), "w") as f:
            f.write('retry:\n  max_attempts: 1\njobs:\n  tick: {schedule: "* * * * *", '
                    "type: service, enabled: true, service: db, action: tick}\n")
        p, _ = start_cron(binary, work, os.path.join(work, "db.sock"))
        start = time.time()
        first_minute = (int(start) // 60 + 1) * 60
        end = first_minute + minutes * 60 - 1
        while time.time() < end and p.poll() is None:
            time.sleep(0.5)
        stop(p, 60)
        # Each run against the minute it was due at (the last minute at or before it).
        delays = sorted(t - (int(t) // 60) * 60 for t in db.arrivals)
        return {
            "minutes": minutes,
            "runs": len(db.arrivals),
            "hog_conns": len(endpoint.held),
            "p50": delays[len(delays) // 2] if delays else None,
            "max": delays[-1] if delays else None,
        }
    finally:
        endpoint.close()
        db.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    args, rows = side_by_side(lambda path, args: run_one(path, args.minutes),
                              lambda ap: ap.add_argument("--minutes", type=int, default=3))
    print_table(f"trevik-cron, app aaa: {HOG_JOBS} hanging jobs every minute; app zzz: one job "
                f"every minute, {args.minutes} of its minutes",
                [("zzz minutes", ">12", lambda r: r["minutes"]),
                 ("zzz runs", ">9", lambda r: r["runs"]),
                 ("delay p50 s", ">12", lambda r: shown(r["p50"], "{:.2f}")),
                 ("delay max s", ">12", lambda r: shown(r["max"], "{:.2f}")),
                 ("aaa attempts", ">13", lambda r: r["hog_conns"])],
                rows)

if __name__ == "__main__":
    main()
