"""What the Python benchmarks share (bench/support.h is the C++ side): peers that accept and
never answer, framed exchanges with a service, starting and stopping the programs, and the
command line and table of a side-by-side run of several builds.
"""
import argparse
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time


class SilentPeer:
    """A listening socket that accepts every connection and never sends a byte: a Unix socket
    at `path`, or TCP on a free loopback port (`port`) without one. The accepted connections
    stay open, in `held`, until close()."""

    def __init__(self, path=None, backlog=4096):
        if path:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.bind(path)
        else:
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
            self.port = self.sock.getsockname()[1]
        self.sock.listen(backlog)
        self.held = []
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        # poll rather than select: the held descriptors go past select's 1,024.
        p = select.poll()
        p.register(self.sock, select.POLLIN)
        while not self.stop:
            if p.poll(50):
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


def read_exact(s, n):
    """`n` bytes from `s`; OSError when the peer closes first."""
    data = bytearray()
    while len(data) < n:
        chunk = s.recv(min(1 << 20, n - len(data)))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return bytes(data)


def read_frame(s):
    """One frame's body: a 4-byte big-endian length, then that many bytes."""
    return read_exact(s, struct.unpack(">I", read_exact(s, 4))[0])


def write_frame(s, body):
    s.sendall(struct.pack(">I", len(body)) + body)


def call(path, action, params=None, timeout=30.0):
    """One request to the service at the Unix socket `path`, on a fresh connection; the
    decoded answer."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    try:
        s.connect(path)
        write_frame(s, json.dumps({"id": "b1", "action": action, "params": params}).encode())
        return json.loads(read_frame(s))
    finally:
        s.close()


def start_cron(binary, work, db_socket=""):
    """trevik-cron on <work>/config, its socket <work>/cron.sock, its output in
    <work>/cron.log, the other services at "" but the db's; (process, socket) once the socket
    exists (or after a minute)."""
    sock = os.path.join(work, "cron.sock")
    log = open(os.path.join(work, "cron.log"), "w")
    p = subprocess.Popen([binary, "-socket", sock, "-config", os.path.join(work, "config"),
                          "-db-socket", db_socket, "-smtp-socket", "", "-logs-socket", ""],
                         stdout=log, stderr=subprocess.STDOUT)
    for _ in range(600):
        if os.path.exists(sock):
            break
        time.sleep(0.1)
    return p, sock


def stop(p, timeout):
    """SIGTERM, then SIGKILL after `timeout` seconds; the seconds to exit, None when killed."""
    t0 = time.perf_counter()
    p.terminate()
    try:
        p.wait(timeout=timeout)
        return time.perf_counter() - t0
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None


def side_by_side(run, options):
    """The command line of a comparison (NAME=path builds, and what `options` adds to the
    parser) and run(path, args) for each build in turn: (args, [(name, result), ...])."""
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+", help="NAME=path")
    options(ap)
    args = ap.parse_args()
    rows = []
    for spec in args.binaries:
        name, path = spec.split("=", 1)
        print(f"running {name} ({path}) ...", file=sys.stderr)
        rows.append((name, run(path, args)))
    return args, rows


def shown(v, spec="{:.1f}"):
    """A table cell: "-" for a figure that could not be taken."""
    return "-" if v is None else spec.format(v)


def print_table(title, columns, rows):
    """`title`, a heading line and one line per (build, result) of `rows`; `columns` are
    (heading, format spec such as ">8", cell(result)), after the build's name."""
    print("\n" + title)
    print(f"{'build':<10} " + " ".join(f"{h:{spec}}" for h, spec, _ in columns))
    for name, r in rows:
        print(f"{name:<10} " + " ".join(f"{cell(r):{spec}}" for _, spec, cell in columns))
