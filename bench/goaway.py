"""bench/goaway's driver: how many h2c connections that the server closes
hear GOAWAY first.

  - 3 idle h2c connections, each after one GET of the home page, then
    SIGTERM: how many got GOAWAY (and with which error code) before their
    connection ended;
  - with 300 descriptors (soft and hard alike), 150 h2c connections come one
    after another, each asks once for the home page and stays idle; then 40
    HTTP/1.1 newcomers connect at once and each asks for the home page. Of
    the h2c connections the server closed (to make room), how many got
    GOAWAY first;
  - once per binary, the server's own timers: an h2c connection idle after
    one GET, closed by the server after 30 s without a request, and one
    whose flow-control window of 0 keeps its answer from moving, closed
    after 20 s: what each heard before its connection ended.

  goaway.py BINARY...      inside a private network namespace
"""

import os
import socket
import sys
import time

from eviction import burst
from harness import HOST, PORT, Server, measure_each, set_descriptor_limit, split_frames

IDLE_AT_STOP = 3
H2C = 150
GAP = 0.005
TIMEOUT = 5.0
RUNS = int(os.environ.get("RUNS", "2"))

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
GOAWAY, SETTINGS, HEADERS = 0x7, 0x4, 0x1
ERROR_NAMES = {0x0: "NO_ERROR", 0xB: "ENHANCE_YOUR_CALM"}
END_STREAM, ACK = 0x1, 0x1


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def get_home(stream):
    """GET /torvaline, its header block in HPACK's static table and literals
    without indexing (RFC 7541, sections 6.1 and 6.2.2)."""
    path, authority = b"/torvaline", b"localhost"
    block = b"\x82\x86\x04" + bytes([len(path)]) + path + b"\x01" + bytes([len(authority)]) + authority
    return frame(0x1, 0x5, stream, block)


class H2c:
    """An h2c connection that asked for the home page once and waits. With
    `window` 0 (SETTINGS_INITIAL_WINDOW_SIZE) the answer's body cannot come:
    it waits once the answer's HEADERS have come."""

    def __init__(self, window=None):
        self.sock = socket.create_connection((HOST, PORT), TIMEOUT)
        self.pending = b""
        self.goaway = None  # (last stream, error code) of the first GOAWAY
        self.closed = False
        settings = b"" if window is None else (0x4).to_bytes(2, "big") + window.to_bytes(4, "big")
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings) + get_home(1))
        answered = False
        while not answered and not self.closed:
            for kind, flags, stream, _ in self.receive(block=True):
                if kind == SETTINGS and not flags & ACK:
                    self.sock.sendall(frame(SETTINGS, ACK, 0))
                answered |= stream == 1 and (bool(flags & END_STREAM) or (window == 0 and kind == HEADERS))
        self.answered = answered

    def receive(self, block):
        """The frames that have arrived (waiting for some when `block`)."""
        self.sock.setblocking(block)
        try:
            chunk = self.sock.recv(65536)
            if not chunk:
                self.closed = True
            self.pending += chunk
        except BlockingIOError:
            pass
        except OSError:
            self.closed = True
        frames, self.pending = split_frames(self.pending)
        for kind, _, _, payload in frames:
            if kind == GOAWAY and self.goaway is None and len(payload) >= 8:
                self.goaway = (int.from_bytes(payload[:4], "big") & 0x7FFFFFFF, int.from_bytes(payload[4:8], "big"))
        return frames

    def until_closed(self, timeout):
        self.sock.settimeout(timeout)
        while not self.closed:
            try:
                self.receive(block=True)
            except socket.timeout:
                return

    def poll(self):
        while not self.closed and self.receive(block=False):
            pass
        self.receive(block=False)

    def close(self):
        self.sock.close()


def goaway_text(connections):
    codes = sorted({c.goaway[1] for c in connections if c.goaway})
    heard = sum(1 for c in connections if c.goaway)
    return f"{heard}/{len(connections)} got GOAWAY" + (f" (error codes {codes})" if codes else "")


def at_stop(binary):
    server = Server(binary, "goaway")
    try:
        idle = [H2c() for _ in range(IDLE_AT_STOP)]
        took, ended = server.terminate()
        for c in idle:
            c.until_closed(TIMEOUT)
        print(f"  {IDLE_AT_STOP} idle h2c connections, SIGTERM: {goaway_text(idle)}, "
              f"closed {sum(c.closed for c in idle)}; {ended} after {took:.2f} s", flush=True)
        for c in idle:
            c.close()
    finally:
        server.close()


def on_timers(binary):
    server = Server(binary, "goaway")
    try:
        begin = time.monotonic()
        idle, stalled = H2c(), H2c(window=0)
        # In the order they are due to close.
        for name, c in (("whose answer a window of 0 holds", stalled), ("idle after one GET", idle)):
            c.until_closed(60 - (time.monotonic() - begin))
            heard = "no GOAWAY" if not c.goaway else \
                f"GOAWAY {ERROR_NAMES.get(c.goaway[1], c.goaway[1])} (last stream {c.goaway[0]})"
            ended = f"closed after {time.monotonic() - begin:.1f} s" if c.closed else "still open after 60 s"
            print(f"  h2c connection {name}: {heard}, {ended}", flush=True)
            c.close()
    finally:
        server.close()


def first(binary):
    at_stop(binary)
    on_timers(binary)


def at_eviction(binary, n):
    server = Server(binary, "goaway", nofile=300)
    try:
        old = []
        for _ in range(H2C):
            try:
                old.append(H2c())
            except OSError:
                pass
            time.sleep(GAP)
        answered = sum(c.answered for c in old)
        newcomers = burst()
        time.sleep(0.5)
        for c in old:
            c.poll()
        closed = [c for c in old if c.closed]
        print(f"  run {n}: 300 descriptors, {H2C} h2c connections ({answered} answered), then 40 newcomers "
              f"(answered {newcomers[0]}): h2c connections closed {len(closed)}, of them {goaway_text(closed)}",
              flush=True)
        for c in old:
            c.close()
    finally:
        server.close()


def main():
    set_descriptor_limit(4096)
    measure_each(sys.argv[1:], at_eviction, RUNS, first=first)


if __name__ == "__main__":
    main()
