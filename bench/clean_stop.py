"""bench/clean-stop's driver: what a copy of torvaline.db alone (without its
-wal and -shm files) holds once the server has ended after SIGTERM.

  clean_stop.py BINARY...      inside a private network namespace
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from harness import Server, location_line, measure_each, request, visit, write_body

NAME = "stop"
WRITERS = int(os.environ.get("WRITERS", "8"))
WRITE_SECONDS = float(os.environ.get("WRITE_SECONDS", "3"))
RUNS = int(os.environ.get("RUNS", "3"))
# Lines added while another process has the file open.
OTHER_LINES = 200


def lines_in_copy(server, with_wal=False):
    """The line ids in a copy of torvaline.db, alone or with its -wal file
    (what SQLite itself would recover); None when the copy is unreadable."""
    copy = tempfile.mkdtemp(prefix="torvaline-copy-", dir="/tmp")
    try:
        shutil.copy(server.db, copy)
        wal = server.db + "-wal"
        if with_wal and os.path.exists(wal):
            shutil.copy(wal, copy)
        db = sqlite3.connect(os.path.join(copy, "torvaline.db"))
        try:
            return {r[0] for r in db.execute("SELECT iden FROM lines")}
        finally:
            db.close()
    except sqlite3.DatabaseError:
        return None
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def missing(acked, copy):
    return len(set(acked) - copy) if copy is not None else "all (copy unreadable)"


def wal_left(server):
    wal = server.db + "-wal"
    return f"{os.path.getsize(wal)} bytes" if os.path.exists(wal) else "none"


def few_lines(binary):
    server = Server(binary, "clean-stop")
    try:
        src = visit(NAME)
        for n in range(5):
            status, _ = request("POST", f"/torvaline/g/{NAME}/write-submit", write_body(src, n))
            if status != 302:
                raise RuntimeError(f"write-submit answered {status}")
        took, ended = server.terminate()
        alone, whole = lines_in_copy(server), lines_in_copy(server, with_wal=True)
        print(f"  5 lines added, then SIGTERM: lines in a copy of torvaline.db alone "
              f"{len(alone) if alone is not None else 'unreadable'}/12 "
              f"(with its -wal {len(whole) if whole is not None else 'unreadable'}); "
              f"torvaline.db-wal left {wal_left(server)}; {ended} after {took:.2f} s", flush=True)
    finally:
        server.close()


def line_ids(server):
    """The line ids stored now, read on a connection closed at once."""
    db = sqlite3.connect(server.db)
    try:
        return {r[0] for r in db.execute("SELECT iden FROM lines")}
    finally:
        db.close()


def server_log(server):
    with open(os.path.join(server.work, "server.log"), errors="replace") as log:
        return [line.rstrip("\n") for line in log if line.strip() and line.strip() != "Starting..."]


def with_other_process(binary, opening, what):
    """An sqlite3 shell open on torvaline.db, having run `opening` (and so,
    with BEGIN, inside a read transaction), while OTHER_LINES lines are
    added through the form; then SIGTERM with the shell still open."""
    server = Server(binary, "clean-stop")
    shell = None
    try:
        src = visit(NAME)
        shell = subprocess.Popen(["stdbuf", "-oL", "sqlite3", server.db], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        shell.stdin.write(opening + "\n")
        shell.stdin.flush()
        shell.stdout.readline()  # the count: the shell has read the file
        acked = []
        for n in range(OTHER_LINES):
            status, head = request("POST", f"/torvaline/g/{NAME}/write-submit", write_body(src, n))
            if status == 302:
                acked.append(location_line(head))
        took, ended = server.terminate()
        alone = lines_in_copy(server)
        wal = server.db + "-wal"
        wal_bytes = os.path.getsize(wal) if os.path.exists(wal) else None
        shell.stdin.close()
        shell.wait()
        shell = None
        whole = line_ids(server)
        print(f"  {what}: {len(acked)}/{OTHER_LINES} lines acknowledged, then SIGTERM: missing from a copy of "
              f"torvaline.db alone {missing(acked, alone)}; torvaline.db-wal "
              f"{'none' if wal_bytes is None else f'{wal_bytes} bytes'}; missing once the shell has closed and "
              f"the file is opened again {missing(acked, whole)}; {ended} after {took:.2f} s", flush=True)
        for line in server_log(server):
            print(f"    says: {line}", flush=True)
    finally:
        if shell:
            shell.kill()
            shell.wait()
        server.close()


def other_processes(binary):
    few_lines(binary)
    with_other_process(binary, "SELECT COUNT(*) FROM lines;", "an sqlite3 shell open and idle")
    with_other_process(binary, "BEGIN; SELECT COUNT(*) FROM lines;", "an sqlite3 shell inside a read transaction")


def writer(src, first, acked, deadline):
    """Posts lines one after another, each on its own connection, until the
    server stops answering."""
    n = first
    while time.monotonic() < deadline:
        try:
            status, head = request("POST", f"/torvaline/g/{NAME}/write-submit", write_body(src, n), timeout=10)
        except OSError:
            return
        if status == 0:
            return
        if status == 302:
            acked.append(location_line(head))
        n += 1


def under_writers(binary, run):
    server = Server(binary, "clean-stop")
    try:
        src = visit(NAME)
        before = line_ids(server)
        acked = []
        deadline = time.monotonic() + WRITE_SECONDS + 30
        threads = [threading.Thread(target=writer, args=(src, 1000000 * i, acked, deadline)) for i in range(WRITERS)]
        for t in threads:
            t.start()
        time.sleep(WRITE_SECONDS)
        took, ended = server.terminate()
        for t in threads:
            t.join()
        alone, whole = lines_in_copy(server), lines_in_copy(server, with_wal=True)
        unanswered = len(whole - before - set(acked)) if whole is not None else "?"
        print(f"  run {run}: {WRITERS} writers, SIGTERM after {WRITE_SECONDS:g} s: acknowledged {len(acked)}, "
              f"missing from a copy of torvaline.db alone {missing(acked, alone)} (with its -wal {missing(acked, whole)}); "
              f"stored without an answer {unanswered}; "
              f"torvaline.db-wal left {wal_left(server)}; {ended} after {took:.2f} s", flush=True)
    finally:
        server.close()


def main():
    measure_each(sys.argv[1:], under_writers, RUNS, first=other_processes)


if __name__ == "__main__":
    main()
