"""bench/wal-growth's driver: the size of torvaline.db-wal while writers
add lines and readers always hold a snapshot, and while one reader outside
the server holds a single snapshot for long.

  wal_growth.py BINARY...      inside a private network namespace
"""

import multiprocessing
import os
import random
import shutil
import socket
import sqlite3
import sys
import tempfile
import time

from harness import HOST, PORT, Server, location_line, measure_each, read_response, request_bytes, visit, write_body

NAME = "piazza"
SECONDS = float(os.environ.get("SECONDS_RUN", "120"))
WRITERS = int(os.environ.get("WRITERS", "4"))
READERS = int(os.environ.get("READERS", "16"))
SAMPLE = 0.05
PRINT_EVERY = 10
MIB = 1 << 20
# The run with an outside reader: it holds one read transaction this long
# while one writer adds lines for WRITER_SECONDS.
READER_SECONDS = float(os.environ.get("READER_SECONDS", "15"))
WRITER_SECONDS = float(os.environ.get("WRITER_SECONDS", "25"))
# Which runs: "steady" (the writers and readers above), "outside-reader".
RUNS = os.environ.get("RUNS", "steady,outside-reader").split(",")


class Client:
    """One keep-alive connection, opened again whenever the server closed it."""

    def __init__(self):
        self.sock = None

    def exchange(self, method, target, body=b""):
        for _ in range(2):
            try:
                if self.sock is None:
                    self.sock = socket.create_connection((HOST, PORT), 30)
                self.sock.sendall(request_bytes(method, target, body, close=False))
                status, head, _ = read_response(self.sock)
            except OSError:
                status, head = 0, ""
            if status != 0 and "connection: close" not in head.lower():
                return status, head
            if self.sock is not None:
                self.sock.close()
                self.sock = None
            if status != 0:
                return status, head
        return 0, ""


def client(kind, index, src, deadline, results):
    rng = random.Random(index)
    c = Client()
    statuses, acked, lines = {}, [], [src]
    n, slowest = 0, 0.0
    while time.monotonic() < deadline:
        n += 1
        if kind == "w":
            start = time.monotonic()
            status, head = c.exchange("POST", f"/torvaline/g/{NAME}/write-submit",
                                      write_body(rng.choice(lines[-50:]), 1000000 * index + n))
            slowest = max(slowest, time.monotonic() - start)
            line = location_line(head) if status == 302 else None
            if line is not None:
                acked.append(line)
                lines.append(line)
        else:
            line = rng.choice(lines)
            target = rng.choice(["/torvaline", f"/torvaline/g/{NAME}", f"/torvaline/g/{NAME}/walk?line={line}",
                                 f"/torvaline/g/{NAME}/read", f"/torvaline/g/{NAME}/write?src={line}"])
            status, _ = c.exchange("GET", target)
        statuses[status] = statuses.get(status, 0) + 1
    results.put((kind, statuses, acked, slowest))


def timed_writer(src, deadline, results):
    """One keep-alive writer adding lines until deadline: its statuses, the
    lines acknowledged and the slowest write (seconds)."""
    c = Client()
    statuses, acked, lines = {}, [], [src]
    slowest, n = 0.0, 0
    while time.monotonic() < deadline:
        n += 1
        start = time.monotonic()
        status, head = c.exchange("POST", f"/torvaline/g/{NAME}/write-submit", write_body(lines[-1], n))
        slowest = max(slowest, time.monotonic() - start)
        line = location_line(head) if status == 302 else None
        if line is not None:
            acked.append(line)
            lines.append(line)
        statuses[status] = statuses.get(status, 0) + 1
    results.put((statuses, acked, slowest))


def wal_bytes(server):
    try:
        return os.path.getsize(server.db + "-wal")
    except OSError:
        return 0


def lines_in_copy(server):
    """The line ids in a copy of torvaline.db alone, without its -wal file;
    None when the copy is unreadable."""
    copy = tempfile.mkdtemp(prefix="torvaline-copy-", dir="/tmp")
    try:
        shutil.copy(server.db, copy)
        db = sqlite3.connect(os.path.join(copy, "torvaline.db"))
        try:
            return {r[0] for r in db.execute("SELECT iden FROM lines")}
        finally:
            db.close()
    except sqlite3.DatabaseError:
        return None
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def run(binary, _):
    if "steady" in RUNS:
        run_steady(binary)
    if "outside-reader" in RUNS:
        run_outside_reader(binary)


def run_outside_reader(binary):
    """An sqlite3 connection of this process (as a backup or a shell would)
    begins a read transaction, reads and holds it READER_SECONDS while one
    writer adds lines for WRITER_SECONDS."""
    server = Server(binary, "wal-growth-reader")
    try:
        src = visit(NAME)
        results = multiprocessing.Queue()
        start = time.monotonic()
        writer = multiprocessing.Process(target=timed_writer, args=(src, start + WRITER_SECONDS, results))
        writer.start()
        # Opened after the fork: a child must not inherit an SQLite connection.
        reader = sqlite3.connect(server.db, isolation_level=None)
        reader.execute("BEGIN")
        reader.execute("SELECT COUNT(*) FROM lines").fetchone()
        let_go = start + READER_SECONDS
        after = let_go + 10
        largest, at_let_go, ten_after = 0, None, None
        while time.monotonic() < max(start + WRITER_SECONDS, after):
            now = time.monotonic()
            if at_let_go is None and now >= let_go:
                reader.execute("COMMIT")
                reader.close()
                at_let_go = wal_bytes(server)
            if ten_after is None and now >= after:
                ten_after = wal_bytes(server)
            largest = max(largest, wal_bytes(server))
            time.sleep(SAMPLE)
        if ten_after is None:
            ten_after = wal_bytes(server)
        statuses, acked, slowest = results.get()
        writer.join()
        took = time.monotonic() - start
        server.terminate()
        writes = sum(statuses.values())
        print(f"  1 writer for {WRITER_SECONDS:g} s, an outside reader holding one read transaction for "
              f"{READER_SECONDS:g} s: slowest write {slowest:.2f} s; {statuses.get(302, 0)} of {writes} writes "
              f"answered 302 {dict(sorted(statuses.items()))}; lines {len(acked) / took:.0f}/s", flush=True)
        print(f"  torvaline.db-wal largest {largest / MIB:.1f} MiB, when the reader let go "
              f"{at_let_go / MIB:.1f} MiB, 10 s after {ten_after / MIB:.1f} MiB", flush=True)
    finally:
        server.close()


def run_steady(binary):
    server = Server(binary, "wal-growth")
    try:
        src = visit(NAME)
        results = multiprocessing.Queue()
        start = time.monotonic()
        deadline = start + SECONDS
        procs = [multiprocessing.Process(target=client, args=("w", i, src, deadline, results))
                 for i in range(WRITERS)]
        procs += [multiprocessing.Process(target=client, args=("r", WRITERS + i, src, deadline, results))
                  for i in range(READERS)]
        for p in procs:
            p.start()
        largest, shown, next_print = 0, [], start + PRINT_EVERY
        while time.monotonic() < deadline:
            size = wal_bytes(server)
            largest = max(largest, size)
            if time.monotonic() >= next_print:
                shown.append(f"{size / MIB:.1f}")
                next_print += PRINT_EVERY
            time.sleep(SAMPLE)
        got = [results.get() for _ in procs]
        for p in procs:
            p.join()
        took = time.monotonic() - start
        took_stop, ended = server.terminate()
        alone = lines_in_copy(server)
        left = wal_bytes(server)
        statuses = {"w": {}, "r": {}}
        acked, slowest = [], 0.0
        for kind, counts, ids, slowest_here in got:
            for status, count in counts.items():
                statuses[kind][status] = statuses[kind].get(status, 0) + count
            acked += ids
            slowest = max(slowest, slowest_here)
        writes, reads = sum(statuses["w"].values()), sum(statuses["r"].values())
        print(f"  {WRITERS} writers + {READERS} readers for {SECONDS:g} s: torvaline.db-wal every {PRINT_EVERY} s "
              f"(MiB) {' '.join(shown)}; largest {largest / MIB:.1f} MiB", flush=True)
        print(f"  lines {len(acked) / took:.0f}/s (slowest write {slowest:.2f} s), pages "
              f"{(statuses['r'].get(200, 0) + statuses['r'].get(302, 0)) / took:.0f}/s; "
              f"500s: writes {statuses['w'].get(500, 0)}, reads {statuses['r'].get(500, 0)}; "
              f"writes answered {dict(sorted(statuses['w'].items()))}, reads answered "
              f"{dict(sorted(statuses['r'].items()))}", flush=True)
        lacking = len(set(acked) - alone) if alone is not None else "all (copy unreadable)"
        print(f"  after SIGTERM ({ended} after {took_stop:.2f} s): {len(acked)} lines acknowledged, missing from a "
              f"copy of torvaline.db alone {lacking}; torvaline.db-wal left {left} bytes", flush=True)
        with open(os.path.join(server.work, "server.log"), errors="replace") as log:
            said = [line.rstrip("\n") for line in log if line.strip() and line.strip() != "Starting..."]
        print(f"  server log: {len(said)} lines" + (f", the last: {said[-1]}" if said else ""), flush=True)
    finally:
        server.close()


def main():
    measure_each(sys.argv[1:], run)


if __name__ == "__main__":
    main()
