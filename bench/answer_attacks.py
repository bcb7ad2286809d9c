"""bench/answer-flood's attacks on the answers' budget, each selected by name
in ATTACKS (run by answer_flood.py; "all" runs every one). For each attack
in turn, its load and its goal, then each binary's figures and whether they
meet the goal, so that an old and a new build print side by side. Each run
starts a fresh server; the large page is the walk page of a line of "big"
with PREDECESSORS predecessors (3.37 MB), as for the flood.

  flood          answer_flood.py's loads (HTTP1, H2C, STREAMS, SECONDS)
  head           3 h2c connections each hold a GET of the page unread
                 (windows 2^31-1, receive buffer 4 KiB), then 99 HEADs of
                 it on each, 11 a second on each
  static         30 HTTP/1.1 connections ask for a 16 MiB static file and
                 read nothing
  range          200 ask for it with "Range: bytes=0-" and read nothing
  slow-readers   40 HTTP/1.1 clients start together on a 10.1 MB page
                 (60,000 predecessors, subgraph "long") and read it at
                 0.5 MB/s each
  writers        2,000 HTTP/1.1 connections ask for the page unread while 8
                 h2c connections post 10 lines each to piazza
  trickle        200 HTTP/1.1 clients (receive buffer 4 KiB) read the
                 page at 2 KB/s each while a visitor asks for piazza
  lingering      120 clients, 6 together every 0.5 s, ask for the page
                 with "Connection: close" and one byte more, read it, then
                 send a byte a second while the server lingers; a visitor
                 reads the page twice a second
  statuses       2,000 HTTP/1.1 connections ask for the page unread: the
                 status each holds after 8 s, and what the server wrote on
                 its standard output
  h2-window      one h2c connection asks for the page on 100 streams and
                 reads at 300 KB/s: which streams have begun or been
                 refused after 8 s, and which got 500
  queries        2,000 unread requests for the page, each with a query of
                 its own, beside the same crowd without queries

Environment as for answer_flood.py (SECONDS: how long the crowds stay),
and CPUS (the server on the first CPUS processors only), H2_WAIT (75: how
long h2-window waits for every stream to begin or be refused),
WRITERS_AFTER (0: seconds from the crowd's last request to the writers'
first), LINGER_CLIENTS (120), LINGER_EVERY (0.5: seconds between groups
of 6 lingering clients; 0 for 6 at any time, each followed by the next
once it has gone).
"""

import os
import re
import socket
import sqlite3
import struct
import threading
import time
from collections import Counter

import answer_flood
from answer_flood import CPUS, SECONDS, seed, visitor
from harness import HOST, PORT, Server, measure_each, read_response, request, request_bytes, split_frames, visit

MIB = 1 << 20
MAX_WINDOW = (1 << 31) - 1
H2_WAIT = float(os.environ.get("H2_WAIT", "75"))
LINGER_CLIENTS = int(os.environ.get("LINGER_CLIENTS", "120"))
BIG_FILE = "big-16m.bin"

# HTTP/2 frame types and flags (RFC 9113, section 6).
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7
WINDOW_UPDATE = 0x8
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
ERRORS = {0x0: "NO_ERROR", 0x1: "PROTOCOL_ERROR", 0x2: "INTERNAL_ERROR", 0x7: "REFUSED_STREAM",
          0x8: "CANCEL", 0xB: "ENHANCE_YOUR_CALM"}


# ---------------------------------------------------------------- h2c by hand

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_integer(first, prefix, n):
    """An integer with an N-bit prefix (RFC 7541, section 5.1)."""
    limit = (1 << prefix) - 1
    if n < limit:
        return bytes([first | n])
    out = bytearray([first | limit])
    n -= limit
    while n >= 128:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def literal(index, value):
    """A field whose name is the static table's `index`, its value a literal
    without indexing or Huffman coding (RFC 7541, section 6.2.2)."""
    value = value.encode()
    return hpack_integer(0, 4, index) + hpack_integer(0, 7, len(value)) + value


# Static table (RFC 7541, appendix A): :authority 1, :method 2, :path 4,
# content-length 28, content-type 31; :method GET 2 and POST 3 and :scheme
# http 6 whole.
def header_block(method, path, fields=()):
    block = {"GET": b"\x82", "POST": b"\x83"}.get(method) or literal(2, method)
    block += b"\x86" + literal(1, "localhost") + literal(4, path)
    for index, value in fields:
        block += literal(index, value)
    return block


def read_integer(data, i, prefix):
    limit = (1 << prefix) - 1
    n = data[i] & limit
    i += 1
    if n < limit:
        return n, i
    shift = 0
    while True:
        b = data[i]
        i += 1
        n += (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def huffman_digits(data):
    """Digits coded with HPACK's Huffman code (RFC 7541, appendix B: "0" to
    "2" in 5 bits, 00000 to 00010; "3" to "9" in 6, 011001 to 011111), up
    to the padding of ones."""
    bits = "".join(f"{b:08b}" for b in data)
    out, i = "", 0
    while len(bits) - i >= 5:
        if int(bits[i:i + 5], 2) <= 2:
            out += str(int(bits[i:i + 5], 2))
            i += 5
        elif len(bits) - i >= 6 and 0x19 <= int(bits[i:i + 6], 2) <= 0x1F:
            out += str(int(bits[i:i + 6], 2) - 0x16)
            i += 6
        else:
            break
    return out


STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}


def status_of(block):
    """The :status at the head of a response's header block (it comes
    first, RFC 9113 section 8.3), with the dynamic table kept at 0 by the
    client's SETTINGS: an entry of the static table, or a literal whose
    name is :status. 0 when it is neither."""
    try:
        i = 0
        while block[i] & 0xE0 == 0x20:  # a dynamic table size update
            _, i = read_integer(block, i, 5)
        if block[i] & 0x80:
            index, _ = read_integer(block, i, 7)
            return STATIC_STATUS.get(index, 0)
        index, i = read_integer(block, i, 6 if block[i] & 0x40 else 4)
        if index == 0:
            length, i = read_integer(block, i, 7)
            name, i = block[i:i + length], i + length
            if name != b":status":
                return 0
        elif index not in STATIC_STATUS:
            return 0
        huffman = block[i] & 0x80
        length, i = read_integer(block, i, 7)
        value = block[i:i + length]
        text = huffman_digits(value) if huffman else value.decode("latin-1")
        return int(text) if text.isdigit() else 0
    except IndexError:
        return 0


class Stream:
    def __init__(self, sent):
        self.sent = sent          # when its request went out
        self.status = None        # its answer's status, once HEADERS came
        self.begun = None         # when its HEADERS came
        self.reset = None         # (error code, when) of an RST_STREAM
        self.ended = None         # when its answer ended (END_STREAM)
        self.body = 0             # DATA bytes received


class H2c:
    """An h2c connection written by hand. Its SETTINGS keep the server's
    HPACK table at 0, so that each answer's status can be read without
    one, and set the streams' initial window to `window`; beyond 65,535 a
    WINDOW_UPDATE opens the connection's window as far."""

    def __init__(self, window=MAX_WINDOW, rcvbuf=None, timeout=30):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((HOST, PORT))
        self.streams = {}
        self.next_stream = 1
        self.pending = b""
        self.goaway = None        # (last stream, error code, when)
        self.closed = None        # when the connection ended
        hello = PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HIHI", 0x1, 0, 0x4, window))
        if window > 65535:
            hello += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", window - 65535))
        self.sock.sendall(hello)

    def acknowledge_settings(self, timeout=10):
        """Reads up to the server's first SETTINGS and acknowledges it, as
        a client that then reads nothing more still does."""
        deadline = time.monotonic() + timeout
        while self.closed is None and time.monotonic() < deadline:
            if any(kind == SETTINGS for kind, *_ in self.receive()):
                return

    def send(self, method, path, body=b"", fields=()):
        """Sends a request on a new stream: its id."""
        stream = self.next_stream
        self.next_stream += 2
        block = header_block(method, path, fields)
        if body:
            out = frame(HEADERS, END_HEADERS, stream, block) + frame(DATA, END_STREAM, stream, body)
        else:
            out = frame(HEADERS, END_HEADERS | END_STREAM, stream, block)
        self.streams[stream] = Stream(time.monotonic())
        self.sock.sendall(out)
        return stream

    def receive(self, most=65536):
        """One read of at most `most` bytes: the whole frames it completed
        (kind, flags, stream, payload), each handled. Sets `closed` when
        the connection ended."""
        try:
            chunk = self.sock.recv(most)
        except socket.timeout:
            return []
        except OSError:
            chunk = b""
        now = time.monotonic()
        if not chunk:
            self.closed = self.closed or now
            return []
        frames, self.pending = split_frames(self.pending + chunk)
        for kind, flags, stream, payload in frames:
            self.handle(kind, flags, stream, payload, now)
        return frames

    def reply(self, data, now):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = self.closed or now

    def handle(self, kind, flags, stream, payload, now):
        s = self.streams.get(stream)
        if kind == SETTINGS and not flags & ACK:
            self.reply(frame(SETTINGS, ACK, 0), now)
        elif kind == PING and not flags & ACK:
            self.reply(frame(PING, ACK, 0, payload), now)
        elif kind == GOAWAY and self.goaway is None and len(payload) >= 8:
            last, code = struct.unpack(">II", payload[:8])
            self.goaway = (last & 0x7FFFFFFF, code, now)
        elif s is None:
            return
        elif kind == HEADERS and s.status is None:
            if flags & PADDED:
                payload = payload[1:len(payload) - payload[0]]
            if flags & PRIORITY:
                payload = payload[5:]
            s.status, s.begun = status_of(payload), now
        elif kind == RST_STREAM and s.reset is None:
            s.reset = (struct.unpack(">I", payload[:4])[0], now)
        elif kind == DATA:
            s.body += len(payload)
        if s is not None and kind in (HEADERS, DATA) and flags & END_STREAM:
            s.ended = now

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------- helpers

def unread_clients(n, path, fields="", rcvbuf=4096):
    """n HTTP/1.1 connections (receive buffer `rcvbuf`) that each send one
    keep-alive request for `path` (or path(i) for the i-th), with the
    header lines `fields`, and read nothing. One that fails to connect or
    send stays in the list, closed or not."""
    clients = []
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        target = path(i) if callable(path) else path
        try:
            s.connect((HOST, PORT))
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n{fields}\r\n".encode())
        except OSError:
            pass
        clients.append(s)
    return clients


def first_statuses(clients):
    """What each connection holds at its start: the status of the answer it
    began (a number), "closed" (ended without one) or "none" (nothing
    yet). Counts."""
    seen = Counter()
    for s in clients:
        s.setblocking(False)
        try:
            data = s.recv(64)
        except BlockingIOError:
            seen["none"] += 1
            continue
        except OSError:
            data = b""
        match = re.match(rb"HTTP/1\.1 (\d{3})", data)
        seen[int(match.group(1)) if match else "closed" if not data else "other"] += 1
    return seen


def counts(counter):
    """"2 x 200, 3 x 503", numbers first."""
    keys = sorted(counter, key=lambda k: (isinstance(k, str), k))
    return ", ".join(f"{counter[k]:,} x {k}" for k in keys) or "none"


def visits_text(seen):
    statuses = Counter(status or "none" for status, _ in seen)
    slowest = max((t for _, t in seen), default=0.0)
    return f"{counts(statuses)}, slowest {slowest:.2f} s"


def visitor_within(seen, seconds):
    """The visitor's misses: answers other than 200, and the slowest past
    `seconds`."""
    misses = []
    if any(status != 200 for status, _ in seen):
        misses.append("visitor not always 200")
    if max((t for _, t in seen), default=0.0) > seconds:
        misses.append(f"visitor slower than {seconds:g} s")
    return misses


def verdict(misses):
    return "goal met" if not misses else "goal missed: " + "; ".join(misses)


def start_visitor(target=None):
    """answer_flood's visitor of /torvaline/g/piazza, or one that reads
    `target` whole at the same pace: (stop, seen, thread)."""
    stop, seen = threading.Event(), []

    def page(stop, seen):
        while not stop.is_set():
            started = time.monotonic()
            try:
                status, _ = request("GET", target, timeout=30)
            except OSError:
                status = 0
            seen.append((status, time.monotonic() - started))
            stop.wait(max(0.0, started + 0.5 - time.monotonic()))

    thread = threading.Thread(target=visitor if target is None else page, args=(stop, seen))
    thread.start()
    return stop, seen, thread


def fresh(binary, tag, **options):
    """A server with piazza made, and the page of "big": (server, path,
    size)."""
    server = Server(binary, tag, cpus=CPUS, **options)
    try:
        request("GET", "/torvaline/g/piazza")
        path, size = seed(server)
    except BaseException:
        server.close()
        raise
    return server, path, size


def memory_goal(peak, after):
    misses = []
    if peak > 320:
        misses.append("peak past 320 MiB")
    if after is not None and after > 64:
        misses.append("past 64 MiB 10 s after")
    return misses


# ---------------------------------------------------------------- attacks

def flood(binary):
    loads = [("http/1.1", n) for n in answer_flood.HTTP1] + [("h2c", n) for n in answer_flood.H2C]
    for protocol, n in loads:
        peak, seen, _ = answer_flood.run(binary, protocol, n)
        print(f"    {verdict(memory_goal(peak, None) + visitor_within(seen, 1.0))}", flush=True)


HEADS, HEADS_PER_SECOND, HEAD_CONNECTIONS = 99, 11, 3


def head(binary):
    server, path, size = fresh(binary, "head")
    try:
        time.sleep(1)
        idle = server.rss_mib()
        connections = []
        for _ in range(HEAD_CONNECTIONS):
            c = H2c(rcvbuf=4096)
            c.acknowledge_settings()
            c.send("GET", path)
            connections.append(c)
        start = time.monotonic()
        unsent = 0
        # Each connection's GET and HEADs fill the 100 streams the server
        # lets a connection have at once.
        for n in range(HEADS):
            time.sleep(max(0.0, start + n / HEADS_PER_SECOND - time.monotonic()))
            for c in connections:
                try:
                    c.send("HEAD", path)
                except OSError:
                    unsent += 1
        time.sleep(max(0.0, start + max(SECONDS, HEADS / HEADS_PER_SECOND + 3) - time.monotonic()))
        peak = server.rss_mib("VmHWM")
        for c in connections:
            c.close()
        time.sleep(10)
        after = server.rss_mib()
        print(f"  {size:,} bytes a page: RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB, 10 s after {after:.1f} MiB"
              + (f"; {unsent} HEADs could not be sent (connection ended)" if unsent else "") +
              f": {verdict(memory_goal(peak, after))}", flush=True)
    finally:
        server.close()


def static_file(binary, ranged):
    n = 200 if ranged else 30
    server = Server(binary, "static", static_files={BIG_FILE: 16 * MIB}, cpus=CPUS)
    try:
        time.sleep(1)
        idle = server.rss_mib()
        opened = time.monotonic()
        clients = unread_clients(n, f"/torvaline/static/{BIG_FILE}", "Range: bytes=0-\r\n" if ranged else "")
        time.sleep(max(0.0, opened + SECONDS - time.monotonic()))
        peak = server.rss_mib("VmHWM")
        began = first_statuses(clients)
        for s in clients:
            s.close()
        time.sleep(10)
        after = server.rss_mib()
        print(f"  {n} connections: RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB, 10 s after {after:.1f} MiB; "
              f"answers begun: {counts(began)}: {verdict(memory_goal(peak, after))}", flush=True)
    finally:
        server.close()


SLOW_READERS, SLOW_RATE, SLOW_PREDECESSORS = 40, 500_000, 60000


def slow_reader(path, ready, go, out):
    """Reads one answer at SLOW_RATE bytes a second, 16 KiB at a time, with a
    receive buffer of 64 KiB so that the kernel does not read ahead for it:
    (outcome, status, seconds from the first byte to the end)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(60)
    try:
        s.connect((HOST, PORT))
    except OSError:
        s = None
    ready.release()
    go.wait()
    head, status, length, body, first = b"", None, None, 0, None
    if s is None:
        out.append(("cut short", None, 0.0))
        return
    try:
        try:
            s.sendall(request_bytes("GET", path))
        except OSError:
            pass
        while True:
            try:
                chunk = s.recv(16384)
            except socket.timeout:
                out.append(("stalled 60 s", status, time.monotonic() - (first or time.monotonic())))
                return
            except OSError:
                chunk = b""
            now = time.monotonic()
            if not chunk:
                out.append(("cut short", status, now - (first or now)))
                return
            if first is None:
                first = now
            if status is None:
                head += chunk
                if b"\r\n\r\n" not in head:
                    continue
                head, rest = head.split(b"\r\n\r\n", 1)
                status = int(head.split(b" ", 2)[1])
                match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
                length = int(match.group(1)) if match else 0
                body = len(rest)
            else:
                body += len(chunk)
            if body >= length:
                out.append(("whole", status, now - first))
                return
            time.sleep(max(0.0, first + body / SLOW_RATE - time.monotonic()))
    finally:
        s.close()


def slow_readers(binary):
    server, _, _ = fresh(binary, "slow-readers")
    try:
        path, size = seed(server, "long", SLOW_PREDECESSORS)
        ready, go, out = threading.Semaphore(0), threading.Event(), []
        threads = [threading.Thread(target=slow_reader, args=(path, ready, go, out)) for _ in range(SLOW_READERS)]
        for t in threads:
            t.start()
        for _ in threads:
            ready.acquire()
        start = time.monotonic()
        go.set()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        whole = Counter(status for outcome, status, _ in out if outcome == "whole")
        cut = sorted(t for outcome, _, t in out if outcome != "whole")
        cut_text = f"{len(cut)} cut short" + (f", closed {cut[0]:.1f} to {cut[-1]:.1f} s after their first byte" if cut else "")
        misses = []
        if cut:
            misses.append("some cut short")
        if any(status not in (200, 503) for status in whole):
            misses.append("answers other than 200 and 503")
        if whole[200] < 20:
            misses.append("fewer than 20 whole")
        print(f"  {SLOW_READERS} readers of {size:,} bytes at {SLOW_RATE / 1e6:g} MB/s: {whole[200]} whole 200, "
              f"{whole[503]} x 503" + "".join(f", {n} x {st}" for st, n in whole.items() if st not in (200, 503)) +
              f", {cut_text} (all done after {took:.1f} s): {verdict(misses)}", flush=True)
    finally:
        server.close()


WRITE_CONNECTIONS, WRITES_EACH, WRITERS_CROWD, WRITE_WAIT = 8, 10, 2000, 30.0
# Seconds from the crowd's last request to the writers' first.
WRITERS_AFTER = float(os.environ.get("WRITERS_AFTER", "0"))


def writer(n, src, results):
    """One h2c connection that posts WRITES_EACH lines to piazza at once
    and reads every answer: {(n, k): outcome}, a status when answered."""
    for k in range(WRITES_EACH):
        results[(n, k)] = "connection closed before it was sent"
    try:
        c = H2c()
    except OSError:
        return
    streams = {}
    try:
        for k in range(WRITES_EACH):
            body = f"src={src}&txt=crowd+write+{n}+{k}&color=%233a7bd5".encode()
            streams[c.send("POST", "/torvaline/g/piazza/write-submit", body,
                           [(31, "application/x-www-form-urlencoded"), (28, str(len(body)))])] = k
    except OSError:
        pass
    c.sock.settimeout(1)
    deadline = time.monotonic() + WRITE_WAIT
    while c.closed is None and time.monotonic() < deadline:
        if all(s.ended or s.reset for s in c.streams.values()):
            break
        c.receive()
    for stream, k in streams.items():
        s = c.streams[stream]
        if s.status:
            results[(n, k)] = s.status
        elif s.reset:
            results[(n, k)] = f"reset {ERRORS.get(s.reset[0], s.reset[0])}"
        elif c.closed is not None:
            results[(n, k)] = "connection closed" + (f" (GOAWAY {ERRORS.get(c.goaway[1], c.goaway[1])})" if c.goaway else "")
        else:
            results[(n, k)] = f"no answer in {WRITE_WAIT:g} s"
    c.close()


def writers(binary):
    server, path, size = fresh(binary, "writers")
    try:
        src = visit("piazza")
        opened = time.monotonic()
        crowd = unread_clients(WRITERS_CROWD, path)
        time.sleep(WRITERS_AFTER)
        results = {}
        threads = [threading.Thread(target=writer, args=(n, src, results)) for n in range(WRITE_CONNECTIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(max(0.0, opened + SECONDS - time.monotonic()))
        for s in crowd:
            s.close()
        server.terminate()
        db = sqlite3.connect(server.db)
        stored = {tuple(int(x) for x in txt.split()[2:]) for (txt,) in
                  db.execute("SELECT txt FROM lines WHERE txt LIKE 'crowd write %'")}
        db.close()
        answered = Counter(v for v in results.values() if isinstance(v, int))
        unanswered = {key: v for key, v in results.items() if not isinstance(v, int)}
        saved = sum(1 for key in unanswered if key in stored)
        total = WRITE_CONNECTIONS * WRITES_EACH
        misses = [] if answered[302] == total else ["not every write answered 302"]
        print(f"  {total} writes behind {WRITERS_CROWD:,} unread connections: answered {counts(answered)}; "
              f"unanswered {len(unanswered)}" + (f" ({counts(Counter(unanswered.values()))})" if unanswered else "") +
              f", of which {saved} in torvaline.db; lines in torvaline.db {len(stored)}: {verdict(misses)}", flush=True)
    finally:
        server.close()


TRICKLERS, TRICKLE_RATE = 200, 2000


def trickle(binary):
    server, path, size = fresh(binary, "trickle")
    try:
        time.sleep(1)
        idle = server.rss_mib()
        stop, seen, watcher = start_visitor()
        clients = unread_clients(TRICKLERS, path)
        for s in clients:
            s.setblocking(False)
        start = time.monotonic()
        got = [0] * len(clients)
        heads = [b""] * len(clients)
        ended = [False] * len(clients)
        # Each client takes what its pace allows, a quarter of a second at a
        # time.
        while time.monotonic() < start + SECONDS:
            allowed = int((time.monotonic() - start) * TRICKLE_RATE)
            for i, s in enumerate(clients):
                while not ended[i] and got[i] < allowed:
                    try:
                        chunk = s.recv(allowed - got[i])
                    except BlockingIOError:
                        break
                    except OSError:
                        chunk = b""
                    if not chunk:
                        ended[i] = True
                        break
                    if len(heads[i]) < 16:
                        heads[i] += chunk[:16]
                    got[i] += len(chunk)
            time.sleep(0.25)
        stop.set()
        watcher.join()
        peak = server.rss_mib("VmHWM")
        for s in clients:
            s.close()
        # A connection the server closed ends for its reader only once the
        # bytes before the end have been read, at 2 KB/s.
        began = Counter()
        for h, e in zip(heads, ended):
            match = re.match(rb"HTTP/1\.1 (\d{3})", h)
            began[int(match.group(1)) if match else "closed" if e else "none"] += 1
        print(f"  {TRICKLERS} readers at {TRICKLE_RATE / 1000:g} KB/s: RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB; "
              f"answers begun {counts(began)} ({sum(got) / MIB:.1f} MiB read in all); "
              f"visitor: {visits_text(seen)}: {verdict(visitor_within(seen, 1.0))}", flush=True)
    finally:
        server.close()


LINGER_AT_ONCE = 6
# Seconds between groups of LINGER_AT_ONCE clients; 0: only LINGER_AT_ONCE
# at any time.
LINGER_EVERY = float(os.environ.get("LINGER_EVERY", "0.5"))


def lingerer(path, out):
    """Asks for the page with "Connection: close" and one byte more, reads
    the whole answer, then sends a byte a second until the server closes:
    (status, seconds to the answer, seconds the server took the bytes)."""
    try:
        s = socket.create_connection((HOST, PORT), 30)
    except OSError:
        out.append((0, 0.0, 0.0))
        return
    try:
        start = time.monotonic()
        try:
            s.sendall(request_bytes("GET", path) + b"x")
        except OSError:
            pass
        status, _, _ = read_response(s)
        took = time.monotonic() - start
        dripped = time.monotonic()
        held = 0.0
        # A byte sent after the server has closed draws a reset: the next
        # send fails. 30 s at most.
        while time.monotonic() < dripped + 30:
            try:
                s.send(b"x")
            except OSError:
                break
            held = time.monotonic() - dripped
            time.sleep(1)
        out.append((status, took, held))
    finally:
        s.close()


def lingering(binary):
    server, path, size = fresh(binary, "lingering")
    try:
        stop, seen, watcher = start_visitor(path)
        out, threads = [], []
        start = time.monotonic()
        if LINGER_EVERY:
            # A group of LINGER_AT_ONCE clients every LINGER_EVERY seconds,
            # whether those before have gone or not.
            for n in range(LINGER_CLIENTS):
                time.sleep(max(0.0, start + n // LINGER_AT_ONCE * LINGER_EVERY - time.monotonic()))
                threads.append(threading.Thread(target=lingerer, args=(path, out)))
                threads[-1].start()
        else:
            # LINGER_AT_ONCE clients at any time, each followed by the next
            # once it has gone.
            left = list(range(LINGER_CLIENTS))

            def one_after_another():
                while left:
                    try:
                        left.pop()
                    except IndexError:
                        return
                    lingerer(path, out)

            threads = [threading.Thread(target=one_after_another) for _ in range(LINGER_AT_ONCE)]
            for t in threads:
                t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - start
        stop.set()
        watcher.join()
        clients = Counter(status or "none" for status, _, _ in out)
        refused = sorted(t for status, t, _ in out if status == 503)
        visits_refused = sorted(t for status, t in seen if status == 503)
        held = sorted(h for status, _, h in out if status) or [0.0]
        misses = []
        if clients[200] != len(out):
            misses.append("a client without a whole 200")
        misses += visitor_within(seen, 2.0)

        def after(times):
            return f" (after {times[0]:.2f} to {times[-1]:.2f} s)" if times else ""

        pace = f"{LINGER_AT_ONCE} every {LINGER_EVERY:g} s" if LINGER_EVERY else f"{LINGER_AT_ONCE} at a time"
        print(f"  {LINGER_CLIENTS} clients, {pace}: {counts(clients)}{after(refused)}, "
              f"bytes taken after the answer for {held[0]:.0f} to {held[-1]:.0f} s; "
              f"visits: {visits_text(seen)}{after(visits_refused)}; {took:.0f} s in all: {verdict(misses)}",
              flush=True)
    finally:
        server.close()


STATUS_CROWD, STATUS_AFTER = 2000, 8.0


def statuses(binary):
    server, path, size = fresh(binary, "statuses")
    try:
        opened = time.monotonic()
        crowd = unread_clients(STATUS_CROWD, path)
        time.sleep(max(0.0, opened + STATUS_AFTER - time.monotonic()))
        began = first_statuses(crowd)
        for s in crowd:
            s.close()
        server.terminate()
        lines = [line for line in server.output().splitlines() if line.strip() and not line.startswith("Starting...")]
        sample = Counter(re.sub(r"\d+", "N", line)[:100] for line in lines).most_common(1)
        misses = ["500 answers"] if began[500] else []
        print(f"  {STATUS_CROWD:,} connections after {STATUS_AFTER:g} s: {counts(began)}; the server wrote {len(lines):,} "
              f"lines beyond \"Starting...\"" + (f", most often ({sample[0][1]:,}) \"{sample[0][0]}\"" if sample else "") +
              f": {verdict(misses)}", flush=True)
    finally:
        server.close()


H2_STREAMS, H2_RATE, H2_AFTER = 100, 300_000, 8.0


def h2_window(binary):
    server, path, size = fresh(binary, "h2-window")
    try:
        # A receive buffer of 64 KiB, so that what the kernel holds for the
        # client takes a fifth of a second to read, not seconds.
        c = H2c(rcvbuf=65536)
        try:
            for _ in range(H2_STREAMS):
                c.send("GET", path)
        except OSError:
            c.closed = time.monotonic()
        start = time.monotonic()
        snapshot = None
        c.sock.settimeout(0.5)
        while c.closed is None and time.monotonic() < start + H2_WAIT:
            now = time.monotonic()
            if snapshot is None and now >= start + H2_AFTER:
                snapshot = Counter("begun" if s.begun else "refused" if s.reset else "neither" for s in c.streams.values())
            if all(s.begun or s.reset for s in c.streams.values()) and snapshot is not None:
                break
            c.receive(16384)
            got = sum(s.body for s in c.streams.values())
            time.sleep(max(0.0, start + got / H2_RATE - time.monotonic()))
        if snapshot is None:
            snapshot = Counter("begun" if s.begun else "refused" if s.reset else "neither" for s in c.streams.values())
        end = time.monotonic() - start
        answers = Counter(s.status if s.begun else f"reset {ERRORS.get(s.reset[0], s.reset[0])}" if s.reset else "neither"
                          for s in c.streams.values())
        failed = sorted(s.begun - start for s in c.streams.values() if s.status == 500)
        c.close()
        closed = f", connection closed at {c.closed - start:.1f} s" if c.closed else ""
        misses = []
        if answers[500]:
            misses.append("500 answers")
        if snapshot["neither"]:
            misses.append(f"streams neither begun nor refused after {H2_AFTER:g} s")
        print(f"  {H2_STREAMS} streams at {H2_RATE / 1000:g} KB/s: after {H2_AFTER:g} s {snapshot['begun']} begun, "
              f"{snapshot['refused']} refused, {snapshot['neither']} neither; after {end:.1f} s: {counts(answers)}"
              + (f" (500 at {failed[0]:.1f} to {failed[-1]:.1f} s)" if failed else "") + closed +
              f": {verdict(misses)}", flush=True)
    finally:
        server.close()


QUERY_CROWD = 2000


def crowd_with_queries(binary, queries):
    server, path, size = fresh(binary, "queries")
    try:
        time.sleep(1)
        stop, seen, watcher = start_visitor()
        cpu = server.cpu_seconds()
        opened = time.monotonic()
        clients = unread_clients(QUERY_CROWD, (lambda n: f"{path}&x={n}") if queries else path)
        time.sleep(max(0.0, opened + SECONDS - time.monotonic()))
        stop.set()
        watcher.join()
        peak = server.rss_mib("VmHWM")
        for s in clients:
            s.close()
        time.sleep(10)
        return peak, seen, server.cpu_seconds() - cpu
    finally:
        server.close()


def queries(binary):
    plain = crowd_with_queries(binary, False)
    each = crowd_with_queries(binary, True)
    misses = memory_goal(each[0], None) + visitor_within(each[1], 1.0)
    if each[2] > 2 * plain[2]:
        misses.append("CPU past twice the crowd's without queries")
    for what, (peak, seen, cpu) in (("without queries", plain), ("a query each", each)):
        print(f"  {QUERY_CROWD:,} unread, {what}: peak {peak:.1f} MiB, visitor {visits_text(seen)}, "
              f"server CPU {cpu:.2f} s", flush=True)
    print(f"    CPU with queries {each[2] / max(plain[2], 0.01):.2f}x that without: {verdict(misses)}", flush=True)


ATTACKS = {
    "flood": (flood, "answer_flood.py's loads (HTTP1, H2C), none reading, a visitor of piazza twice a second",
              "the visitor 200 within 1 s, peak at most 320 MiB"),
    "head": (head, f"{HEAD_CONNECTIONS} h2c connections each hold a GET of the page unread (windows 2^31-1, "
                   f"receive buffer 4 KiB), then {HEADS} HEADs of it on each, {HEADS_PER_SECOND} a second on each",
             "peak at most 320 MiB, at most 64 MiB 10 s after"),
    "static": (lambda b: static_file(b, False), "30 HTTP/1.1 connections ask for a 16 MiB static file, reading nothing",
               "peak at most 320 MiB, at most 64 MiB 10 s after"),
    "range": (lambda b: static_file(b, True), "200 HTTP/1.1 connections ask for a 16 MiB static file with "
                                              "\"Range: bytes=0-\", reading nothing",
              "peak at most 320 MiB, at most 64 MiB 10 s after"),
    "slow-readers": (slow_readers, f"{SLOW_READERS} HTTP/1.1 clients start together on a page of {SLOW_PREDECESSORS:,} "
                                   f"predecessors and read it at {SLOW_RATE / 1e6:g} MB/s each",
                     "none cut short, each a whole 200 or 503, at least 20 whole 200"),
    "writers": (writers, f"{WRITERS_CROWD:,} HTTP/1.1 connections ask for the page unread while {WRITE_CONNECTIONS} h2c "
                         f"connections post {WRITES_EACH} lines each to piazza at once, reading every answer",
                "every write answered"),
    "trickle": (trickle, f"{TRICKLERS} HTTP/1.1 clients read the page at {TRICKLE_RATE / 1000:g} KB/s each, "
                         "a visitor of piazza twice a second",
                "the visitor 200 every time within 1 s"),
    "lingering": (lingering, f"{LINGER_CLIENTS} clients, " + (f"{LINGER_AT_ONCE} together every {LINGER_EVERY:g} s"
                                                           if LINGER_EVERY else f"{LINGER_AT_ONCE} at a time") +
                  ", ask for the page with \"Connection: close\" and one byte more (\"x\"), read it whole, then "
                  "send a byte a second; "
                             "a visitor reads the page twice a second",
                  "every client and visit a whole 200, the visitor's slowest within 2 s"),
    "statuses": (statuses, f"{STATUS_CROWD:,} HTTP/1.1 connections ask for the page unread; the status each holds "
                           f"after {STATUS_AFTER:g} s, and the server's output once stopped",
                 "no 500"),
    "h2-window": (h2_window, f"one h2c connection asks for the page on {H2_STREAMS} streams (windows 2^31-1) and reads "
                             f"at {H2_RATE / 1000:g} KB/s",
                  f"no 500, every stream begun or refused within {H2_AFTER:g} s"),
    "queries": (queries, f"{QUERY_CROWD:,} unread requests for the page, each with a query of its own, beside the "
                         "same crowd without queries; a visitor of piazza twice a second",
                "peak at most 320 MiB, the visitor 200 within 1 s, server CPU at most 2x the crowd's without queries"),
}


def main(binaries, names):
    if names == ["all"]:
        names = list(ATTACKS)
    unknown = [n for n in names if n not in ATTACKS]
    if unknown:
        raise SystemExit(f"unknown attacks {unknown}; known: {' '.join(ATTACKS)} (or all)")
    for name in names:
        run, what, goal = ATTACKS[name]
        print(f"== {name}: {what}\n   goal: {goal}", flush=True)
        started = time.monotonic()
        measure_each(binaries, lambda binary, _: run(binary))
        print(f"   ({time.monotonic() - started:.0f} s)", flush=True)
