"""bench/answer-flood's driver: clients that ask for a large page and read
nothing of it, against a visitor who asks for an ordinary page twice a
second. Prints, per binary and load, the server's peak resident memory
(VmHWM), the visitor's answers and slowest time, and the resident memory
10 s after the clients left.

  answer_flood.py BINARY...      inside a private network namespace

With ATTACKS set (names, or "all"), runs those of answer_attacks.py instead,
"flood" being the loads above.
"""

import os
import socket
import sqlite3
import struct
import sys
import threading
import time

from harness import HOST, PORT, Server, measure_each, read_response, request, request_bytes, set_descriptor_limit, visit

PREDECESSORS = int(os.environ.get("PREDECESSORS", "20000"))
HTTP1 = [int(n) for n in os.environ.get("HTTP1", "300 2000").split()]
H2C = [int(n) for n in os.environ.get("H2C", "32 64").split()]
STREAMS = int(os.environ.get("STREAMS", "8"))
SECONDS = float(os.environ.get("SECONDS", "15"))
CPUS = int(os.environ.get("CPUS", "0")) or None


def seed(server, name="big", predecessors=PREDECESSORS):
    """A line with `predecessors` predecessors in the subgraph `name`: its
    walk page's path and size."""
    line = visit(name)
    db = sqlite3.connect(server.db, timeout=30)
    with db:
        (domain,) = db.execute("SELECT iden FROM domains WHERE name = ?", (name,)).fetchone()
        for n in range(predecessors):
            cur = db.execute("INSERT INTO lines (domain_iden, txt, color) VALUES (?, ?, '3a7bd5')",
                             (domain, f"bench line {n:05} of the flood, about as long as a line that a visitor writes by hand"))
            db.execute("INSERT INTO arrows (domain_iden, src, dst) VALUES (?, ?, ?)", (domain, cur.lastrowid, line))
    db.close()
    path = f"/torvaline/g/{name}/walk?line={line}"
    with socket.create_connection((HOST, PORT), 60) as s:
        s.sendall(request_bytes("GET", path))
        status, _, body = read_response(s)
    if status != 200:
        raise RuntimeError(f"{path} answered {status}")
    return path, len(body)


def http1_clients(n, path):
    clients = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((HOST, PORT))
        s.sendall(request_bytes("GET", path, close=False))
        clients.append(s)
    return clients


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2c_clients(n, path):
    # HPACK without Huffman or the dynamic table: :method GET and :scheme
    # http from the static table, :authority and :path as literals.
    block = b"\x82\x86\x01\x09localhost\x04" + bytes([len(path)]) + path.encode()
    hello = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, 0))  # window 0
    streams = b"".join(frame(1, 0x5, 2 * k + 1, block) for k in range(STREAMS))
    clients = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect((HOST, PORT))
        s.sendall(hello + streams)
        clients.append(s)
    return clients


def visitor(stop, seen):
    """GET /torvaline/g/piazza on a new connection every half second:
    (status, seconds) of each."""
    while not stop.is_set():
        started = time.monotonic()
        try:
            status, _ = request("GET", "/torvaline/g/piazza", timeout=30)
        except OSError:
            status = 0
        seen.append((status, time.monotonic() - started))
        stop.wait(max(0.0, started + 0.5 - time.monotonic()))


def run(binary, protocol, count):
    """One load on a fresh server; prints its line and returns the peak
    (MiB), the visitor's (status, seconds) and the memory 10 s after."""
    server = Server(binary, "answer-flood", cpus=CPUS)
    try:
        request("GET", "/torvaline/g/piazza")
        path, size = seed(server)
        time.sleep(1)
        idle = server.rss_mib()
        stop = threading.Event()
        seen = []
        watcher = threading.Thread(target=visitor, args=(stop, seen))
        watcher.start()
        opened = time.monotonic()
        clients = (http1_clients if protocol == "http/1.1" else h2c_clients)(count, path)
        time.sleep(max(0.0, opened + SECONDS - time.monotonic()))
        stop.set()
        watcher.join()
        peak = server.rss_mib("VmHWM")
        for s in clients:
            s.close()
        time.sleep(10)
        after = server.rss_mib()
        statuses = {}
        for status, _ in seen:
            statuses[status] = statuses.get(status, 0) + 1
        answers = ", ".join(f"{n} x {status or 'none'}" for status, n in sorted(statuses.items()))
        slowest = max((t for _, t in seen), default=0.0)
        what = f"{count} HTTP/1.1 connections" if protocol == "http/1.1" else f"{count} h2c connections x {STREAMS}"
        print(f"  {what}, {size:,} bytes a page: RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB, "
              f"10 s after {after:.1f} MiB; visitor: {answers}, slowest {slowest:.2f} s", flush=True)
        return peak, seen, after
    finally:
        server.close()


def main():
    set_descriptor_limit(1 << 16)
    if os.environ.get("ATTACKS"):
        import answer_attacks
        answer_attacks.main(sys.argv[1:], os.environ["ATTACKS"].split())
        return
    loads = [("http/1.1", n) for n in HTTP1] + [("h2c", n) for n in H2C]
    measure_each(sys.argv[1:], lambda binary, _: [run(binary, p, n) for p, n in loads])


if __name__ == "__main__":
    main()
