"""bench/eviction's driver: which keep-alive connections the server closes
when newcomers arrive and its descriptors are all taken.

The server runs with 300 descriptors (soft and hard alike). 400 idle
keep-alive connections come one after another, each after one GET of the
home page; the server has room for fewer, so it closes some while they
come. Then 40 newcomers connect at once and each asks for the home page.
Among the old connections, a closed one counts as evicted out of order when
an older one is still open.

  eviction.py BINARY...      inside a private network namespace
"""

import os
import selectors
import socket
import sys
import time

from harness import HOST, PORT, Server, measure_each, parse_response, read_response, request_bytes, set_descriptor_limit

OLD = 400
NEWCOMERS = 40
GAP = 0.005
ANSWER_TIMEOUT = 5.0
RUNS = int(os.environ.get("RUNS", "2"))
HOME = request_bytes("GET", "/torvaline", close=False)


def connect_old():
    """The old connections in the order they came, each once answered (None
    when it could not connect), and how many were answered."""
    old, answered = [], 0
    for _ in range(OLD):
        try:
            s = socket.create_connection((HOST, PORT), ANSWER_TIMEOUT)
            s.sendall(HOME)
            answered += read_response(s)[0] == 200
        except OSError:
            s = None
        old.append(s)
        time.sleep(GAP)
    return old, answered


def is_closed(s):
    if s is None:
        return True
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def out_of_order(closed, among):
    """Connections of `among` (indexes) that are closed while an older one is
    still open."""
    open_ = [i for i, c in enumerate(closed) if not c]
    oldest_open = open_[0] if open_ else len(closed)
    return sum(1 for i in among if i > oldest_open)


def burst():
    """Connects NEWCOMERS sockets at once, then asks on each for the home
    page: (answered, closed without an answer, still waiting)."""
    socks = [socket.create_connection((HOST, PORT), ANSWER_TIMEOUT) for _ in range(NEWCOMERS)]
    sel = selectors.DefaultSelector()
    pending = {}
    for s in socks:
        try:
            s.sendall(HOME)
        except OSError:
            continue
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        pending[s] = b""
    answered = 0
    deadline = time.monotonic() + ANSWER_TIMEOUT
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(deadline - time.monotonic()):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            pending[s] += chunk
            answer = parse_response(pending[s])
            if answer or not chunk:
                answered += answer is not None and answer[0] == 200
                sel.unregister(s)
                del pending[s]
    waiting = len(pending)
    for s in socks:
        s.close()
    return answered, NEWCOMERS - answered - waiting, waiting


def run(binary, n):
    server = Server(binary, "eviction", nofile=300)
    try:
        old, answered = connect_old()
        before = [is_closed(s) for s in old]
        newcomers = burst()
        time.sleep(0.5)
        after = [is_closed(s) for s in old]
        during = [i for i in range(OLD) if after[i] and not before[i]]
        print(f"  run {n}: before the burst: old connections answered {answered}/{OLD}, closed {sum(before)}, "
              f"evictions out of order {out_of_order(before, [i for i in range(OLD) if before[i]])}, "
              f"open {OLD - sum(before)}", flush=True)
        print(f"         burst: newcomers answered {newcomers[0]}/{NEWCOMERS}, closed without an answer "
              f"{newcomers[1]}, no answer in {ANSWER_TIMEOUT:g} s {newcomers[2]}; old connections closed "
              f"{len(during)}, evictions out of order {out_of_order(after, during)}; "
              f"old connections surviving {OLD - sum(after)}", flush=True)
        for s in old:
            if s:
                s.close()
    finally:
        server.close()


def main():
    set_descriptor_limit(4096)
    measure_each(sys.argv[1:], run, RUNS)


if __name__ == "__main__":
    main()
