"""Helpers of tools/compare-answers: the table of requests, the HTTP/1.1 and
h2c clients, one run of a binary (inside a private network namespace) and
the comparison of runs."""

import ctypes
import hashlib
import html
import os
import pickle
import re
import socket
import sqlite3
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402  (bench/harness.py: Server, split_frames)

HOST, PORT = harness.HOST, harness.PORT
TIMEOUT = 10          # seconds for one answer
RUN_SECONDS = 600     # a whole run of the table is cut off after this
OWN_TEXT = "cmp "     # lines written by this tool start with it; others are the server's random seeds
FORM = "application/x-www-form-urlencoded"


# ---------------------------------------------------------------- requests

class Entry:
    """One request of the table, sent over both protocols."""

    def __init__(self, method, target, headers=(), body=None, note="", chunked=False, kind=""):
        self.method, self.target, self.headers = method, target, list(headers)
        self.body, self.note, self.chunked, self.kind = body, note, chunked, kind

    def label(self):
        text = f"{self.method} {self.target}"
        if self.note:
            text += f" [{self.note}]"
        elif self.body:
            text += f" [body {short(self.body, 40)}]"
        return printable(text, 160)


def printable(text, limit):
    text = text.encode("unicode_escape").decode("ascii") if any(ord(c) < 32 or ord(c) == 127 for c in text) else text
    return text if len(text) <= limit else text[:limit] + f"...({len(text)} chars)"


def short(data, limit=60):
    return printable(data.decode("utf-8", "replace"), limit) if isinstance(data, bytes) else printable(data, limit)


def form(**fields):
    from urllib.parse import quote_plus
    return "&".join(f"{k}={quote_plus(v)}" for k, v in fields.items()).encode()


def h1_request(entry):
    head = f"{entry.method} {entry.target} HTTP/1.1\r\nHost: localhost\r\n"
    for name, value in entry.headers:
        head += f"{name}: {value}\r\n"
    head += "Connection: close\r\n"
    body = entry.body or b""
    if entry.chunked:
        head += "Transfer-Encoding: chunked\r\n"
        body = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 7]), body[i:i + 7]) for i in range(0, len(body), 7)) + b"0\r\n\r\n"
    elif entry.body is not None or entry.method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode("utf-8") + b"\r\n" + body


def parse_h1(data, note):
    """{status, headers, body, note} of the bytes an HTTP/1.1 connection gave
    until it closed."""
    if b"\r\n\r\n" not in data:
        return {"status": "no answer" if not data else f"incomplete head ({len(data)} bytes)", "headers": [],
                "body": b"", "note": note}
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    if any(n == "transfer-encoding" and "chunked" in v.lower() for n, v in headers):
        decoded, rest = b"", body
        while True:
            size_line, sep, rest = rest.partition(b"\r\n")
            try:
                size = int(size_line.split(b";")[0], 16)
            except ValueError:
                note = (note + "; " if note else "") + "malformed chunk"
                break
            if size == 0 or not sep:
                break
            decoded, rest = decoded + rest[:size], rest[size + 2:]
        body = decoded
    return {"status": lines[0], "headers": headers, "body": body, "note": note}


def send_h1(entry):
    data, note = b"", ""
    try:
        with socket.create_connection((HOST, PORT), TIMEOUT) as s:
            try:
                s.sendall(h1_request(entry))
            except OSError as e:
                note = f"send failed: {e.strerror}"
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            else:
                note = (note + "; " if note else "") + "not closed in time"
    except socket.timeout:
        note = (note + "; " if note else "") + "timed out"
    except OSError as e:
        note = (note + "; " if note else "") + f"connection: {e.strerror}"
    return parse_h1(data, note)


# ----------------------------------------------------------------------- h2c

class _NV(ctypes.Structure):
    _fields_ = [("name", ctypes.POINTER(ctypes.c_uint8)), ("value", ctypes.POINTER(ctypes.c_uint8)),
                ("namelen", ctypes.c_size_t), ("valuelen", ctypes.c_size_t), ("flags", ctypes.c_uint8)]


_hpack = None


def hpack_library():
    """libnghttp2's HPACK inflater, through ctypes: it comes with nghttp."""
    global _hpack
    if _hpack is None:
        lib = ctypes.CDLL("libnghttp2.so.14")
        lib.nghttp2_hd_inflate_new.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        lib.nghttp2_hd_inflate_hd2.restype = ctypes.c_ssize_t
        lib.nghttp2_hd_inflate_hd2.argtypes = [ctypes.c_void_p, ctypes.POINTER(_NV), ctypes.POINTER(ctypes.c_int),
                                               ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
        lib.nghttp2_hd_inflate_end_headers.argtypes = [ctypes.c_void_p]
        lib.nghttp2_hd_inflate_del.argtypes = [ctypes.c_void_p]
        _hpack = lib
    return _hpack


def hpack_decode(inflater, block):
    lib = hpack_library()
    out, offset, nv, flags = [], 0, _NV(), ctypes.c_int(0)
    while True:
        rest = block[offset:]
        n = lib.nghttp2_hd_inflate_hd2(inflater, ctypes.byref(nv), ctypes.byref(flags), rest, len(rest), 1)
        if n < 0:
            raise ValueError(f"HPACK error {n}")
        offset += n
        if flags.value & 0x02:  # EMIT
            out.append((ctypes.string_at(nv.name, nv.namelen).decode("latin-1"),
                        ctypes.string_at(nv.value, nv.valuelen).decode("latin-1")))
        if flags.value & 0x01:  # FINAL
            lib.nghttp2_hd_inflate_end_headers(inflater)
            return out
        if n == 0 and not flags.value & 0x02:
            return out


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytearray([first | limit]), value - limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_encode(fields):
    # Literals without indexing or Huffman: every byte of the target reaches
    # the server exactly as written.
    out = b""
    for name, value in fields:
        n, v = name.encode("utf-8"), value.encode("utf-8")
        out += b"\x00" + hpack_int(len(n), 7) + n + hpack_int(len(v), 7) + v
    return out


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


ERRORS = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT", "STREAM_CLOSED",
          "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR", "CONNECT_ERROR",
          "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]


def error_name(payload):
    code = int.from_bytes(payload[:4], "big")
    return ERRORS[code] if code < len(ERRORS) else str(code)


def send_h2(entry):
    """{status, headers, body, note} of one request on an h2c connection of
    its own (prior knowledge), stream 1."""
    lib = hpack_library()
    inflater = ctypes.c_void_p()
    lib.nghttp2_hd_inflate_new(ctypes.byref(inflater))
    status, headers, body, notes, block = "", [], b"", [], b""
    try:
        with socket.create_connection((HOST, PORT), TIMEOUT) as s:
            big = (1 << 31) - 1
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                      + frame(4, 0, 0, (2).to_bytes(2, "big") + (0).to_bytes(4, "big")
                              + (4).to_bytes(2, "big") + big.to_bytes(4, "big"))
                      + frame(8, 0, 0, (big - 65535).to_bytes(4, "big")))
            fields = [(":method", entry.method), (":scheme", "http"), (":authority", "localhost"),
                      (":path", entry.target)]
            fields += [(n.lower(), v) for n, v in entry.headers]
            body_out = entry.body or b""
            if (entry.body is not None or entry.method == "POST") and not entry.chunked:
                fields.append(("content-length", str(len(body_out))))
            encoded = hpack_encode(fields)
            parts = [encoded[i:i + 16384] for i in range(0, len(encoded), 16384)] or [b""]
            end = 0 if entry.body or entry.chunked else 1
            out = frame(1, end | (4 if len(parts) == 1 else 0), 1, parts[0])
            for i, part in enumerate(parts[1:], 2):
                out += frame(9, 4 if i == len(parts) else 0, 1, part)
            s.sendall(out)
            to_send = body_out if not end else None
            window_conn = window_stream = 65535
            initial, max_frame = 65535, 16384
            data, done = b"", False
            deadline = time.monotonic() + TIMEOUT
            while not done:
                if time.monotonic() > deadline:
                    notes.append("timed out")
                    break
                # Body out as far as the server's windows allow.
                while to_send is not None and not status:
                    room = min(window_conn, window_stream, max_frame)
                    if room <= 0 and to_send:
                        break
                    chunk, to_send = to_send[:room], to_send[room:]
                    last = not to_send
                    try:
                        s.sendall(frame(0, 1 if last else 0, 1, chunk))
                    except OSError as e:
                        notes.append(f"send failed: {e.strerror}")
                        to_send = None
                        break
                    window_conn -= len(chunk)
                    window_stream -= len(chunk)
                    if last:
                        to_send = None
                s.settimeout(max(0.01, deadline - time.monotonic()))
                chunk = s.recv(65536)
                if not chunk:
                    notes.append("connection closed")
                    break
                frames, data = harness.split_frames(data + chunk)
                for kind, flags, stream, payload in frames:
                    if kind == 4 and not flags & 1:  # SETTINGS
                        for i in range(0, len(payload) - 5, 6):
                            ident, value = int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(payload[i + 2:i + 6], "big")
                            if ident == 4:
                                window_stream += value - initial
                                initial = value
                            elif ident == 5:
                                max_frame = value
                        s.sendall(frame(4, 1, 0, b""))
                    elif kind == 6 and not flags & 1:  # PING
                        s.sendall(frame(6, 1, 0, payload))
                    elif kind == 8:  # WINDOW_UPDATE
                        increment = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                        if stream == 0:
                            window_conn += increment
                        elif stream == 1:
                            window_stream += increment
                    elif kind == 7:  # GOAWAY
                        notes.append(f"GOAWAY {error_name(payload[4:8])}")
                        # Stream 1 still ends when the server says it will finish it.
                        done = done or int.from_bytes(payload[:4], "big") & 0x7FFFFFFF < 1
                    elif stream != 1:
                        continue
                    elif kind == 3:  # RST_STREAM
                        notes.append(f"RST_STREAM {error_name(payload)}")
                        done = True
                    elif kind in (1, 9):  # HEADERS, CONTINUATION
                        if kind == 1:
                            pad = payload[0] if flags & 0x8 else 0
                            start = (1 if flags & 0x8 else 0) + (5 if flags & 0x20 else 0)
                            payload = payload[start:len(payload) - pad]
                        block += payload
                        if flags & 0x4:
                            decoded = hpack_decode(inflater, block)
                            block = b""
                            if not status:
                                for name, value in decoded:
                                    if name == ":status":
                                        status = value
                                    else:
                                        headers.append((name, value))
                            else:
                                headers += [("trailer " + n, v) for n, v in decoded]
                        if flags & 0x1:
                            done = True
                    elif kind == 0:  # DATA
                        pad = payload[0] if flags & 0x8 else 0
                        body += payload[1 if flags & 0x8 else 0:len(payload) - pad]
                        if flags & 0x1:
                            done = True
    except socket.timeout:
        notes.append("timed out")
    except (OSError, ValueError) as e:
        notes.append(f"connection: {getattr(e, 'strerror', None) or e}")
    finally:
        lib.nghttp2_hd_inflate_del(inflater)
    return {"status": status or "no answer", "headers": headers, "body": body, "note": "; ".join(notes)}


# ------------------------------------------------------------------ the table

EDGES = ["0", "-1", "-0", "+8", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
         "-9223372036854775809", "18446744073709551615", "18446744073709551616", "1" * 30, "0" * 30 + "1",
         "1e3", "0x10", " 1", "1 ", "%20"]


def seed_requests():
    """What every run sends first, over HTTP/1.1 alone: the public subgraph,
    a subgraph cleared and then filled with known lines ("cmp"), one left
    empty and one for the managing routes. Yields (Entry, role)."""
    yield Entry("GET", "/torvaline/g/piazza"), None
    for name in ("cmp", "cmp-empty", "cmp-managed", "cmp-other"):
        yield Entry("GET", f"/torvaline/g/{name}"), None
    for name in ("cmp", "cmp-empty"):
        yield Entry("POST", f"/torvaline/g/{name}/clear", body=b""), None


def chain_texts():
    texts = [f"cmp line {i}" for i in range(20)]
    texts[3] = "cmp <b>bold</b> & \"quotes\" and 'apostrophes'"
    texts[4] = "cmp na\u00efve \u2014 \u00fcn\u00efc\u00f6de \u2019quoted\u2019 \U0001F33F"
    texts[5] = "cmp " + "x" * 116  # 120 characters
    return texts


def location_id(answer):
    for name, value in answer["headers"]:
        if name == "location":
            m = re.search(r"line=(\d+)$", value)
            if m:
                return m.group(1)
    return None


def fill(send):
    """Writes the known lines into "cmp" through the server (HTTP/1.1):
    a chain of 20 lines, then a line between two of them, one before the
    first and two branches. Returns (their ids, the seeding answers)."""
    answers, ids = [], []
    colors = ["#3a7bd5", "#d5533a", "#2e8b57", "#8a2be2"]

    def write(**fields):
        entry = Entry("POST", "/torvaline/g/cmp/write-submit", [("Content-Type", FORM)], form(**fields))
        answer = send(entry)
        answers.append((entry, answer))
        return location_id(answer) or "0"

    for i, text in enumerate(chain_texts()):
        fields = {"txt": text, "color": colors[i % 4]}
        if ids:
            fields["src"] = ids[-1]
        ids.append(write(**fields))
    ids.append(write(src=ids[2], dst=ids[9], txt="cmp between 2 and 9", color="#111111"))
    ids.append(write(dst=ids[0], txt="cmp before the first", color="#fefefe"))
    ids.append(write(src=ids[5], txt="cmp branch of 5", color="#abcdef"))
    ids.append(write(src=ids[5], txt="cmp second branch of 5", color="#ABCDEF"))
    return ids, answers


def table(ids):
    """The requests compared, in the order sent; ids: the known lines of
    "cmp" (chain ids[0..19], then the extra ones)."""
    T = []
    a, b, c = ids[0], ids[1], ids[2]
    top = max(int(i) for i in ids)
    g = "/torvaline/g/cmp"
    ok_body = form(src=ids[19], txt="cmp by method matrix", color="#123456")

    def add(*args, **kw):
        T.append(Entry(*args, **kw))

    # Every route under every method.
    routes = ["/torvaline", "/torvaline/new-subgraph", "/torvaline/g/piazza", g, f"{g}/read?verse={a}-{b}",
              f"{g}/read", f"{g}/write?src={a}", f"{g}/write?dst={a}", f"{g}/write?src={a}&dst={b}",
              f"{g}/write?init=_", f"{g}/write", f"{g}/walk?line={a}", f"{g}/walk", f"{g}/write-submit",
              "/torvaline/g/cmp-missing/clear", "/torvaline/g/cmp-missing/reset", "/torvaline/g/cmp-missing/delete",
              "/torvaline/g/piazza/clear", "/torvaline/g/piazza/reset", "/torvaline/g/piazza/delete",
              "/torvaline/static/styles.css", "/torvaline/static/favicon.ico", "/", "/torvaline/nothing",
              "/torvaline/g/cmp-empty/read", "/torvaline/g/cmp-empty/walk", "/torvaline/g/cmp-empty/write",
              "/torvaline/g/cmp-empty"]
    for target in routes:
        for method in ("GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "get", "BREW"):
            if method == "POST":
                add(method, target, [("Content-Type", FORM)], ok_body if target.endswith("write-submit") else b"")
            else:
                add(method, target)

    # Line ids at and past the 64-bit edges, leading zeros, signs.
    for x in EDGES + [str(top + 1), "0" + a, "00" + a, a + "0"]:
        add("GET", f"{g}/walk?line={x}")
        add("GET", f"{g}/write?src={x}")
        add("GET", f"{g}/write?dst={x}")
        add("GET", f"{g}/write?src={a}&dst={x}")
        add("GET", f"{g}/read?verse={x}")
        add("GET", f"{g}/read?verse={a}-{x}")
        add("HEAD", f"{g}/walk?line={x}")
    for i in ids:
        add("GET", f"{g}/walk?line={i}")
        add("GET", f"{g}/read?verse={i}")
    for i in range(1, 8):
        add("GET", f"/torvaline/g/piazza/read?verse={i}")
        add("GET", f"/torvaline/g/piazza/write?src={i}")
        add("GET", f"/torvaline/g/piazza/walk?line={i}")
        add("GET", f"{g}/walk?line={i}")  # a line of another subgraph

    # Verses: 16 and 17 ids, empty parts, broken chains, repeats.
    chain = ids[:20]
    for n in (1, 2, 15, 16, 17, 20):
        add("GET", f"{g}/read?verse=" + "-".join(chain[:n]))
    for verse in (f"{a}--{b}", "", "-", f"{a}-", f"-{a}", f"{a}-{b}-", "--", f"{a}-{c}", f"{b}-{a}", f"{a}-{a}",
                  f"{a}+{b}", f"{a},{b}", f"{a}%2D{b}", f"{a}-{b}-{c}", "-".join([a] * 16), "-".join([a] * 17),
                  "-".join(["9223372036854775808"] * 2), f"{a}-{'1' * 30}", "x", f"{a}-x"):
        add("GET", f"{g}/read?verse={verse}")
        add("HEAD", f"{g}/read?verse={verse}")

    # Parameters repeated, unknown, empty, percent-encoded well and badly.
    for q in (f"line={a}&line={b}", f"line={a}&line=", f"line=&line={a}", f"line={a}&foo=1", "foo=1", "line",
              "line=", "=1", f"LINE={a}", f"Line={a}", "&&", "&line=" + a + "&", f"line={a}#frag",
              f"line=%3{a[-1]}" if len(a) == 1 else f"line={a[:-1]}%3{a[-1]}", "line=%", "line=%G1", "line=%FF",
              "line=%2", f"line={a}%00", f"line%3D{a}", f"line={a};x", "line=" + "9" * 400, "?line=" + a,
              f"line={a}&line={a}"):
        add("GET", f"{g}/walk?{q}")
    for q in (f"src={a}&src={b}", f"src={a}&dst={b}&dst={c}", f"init=_&init=_", "init=", "init=x", "init=_&src=" + a,
              f"src={a}&init=_&dst={b}", "init=%5F", "src=&dst=", "src=%", "src=%G1", "dst=%FF", f"src={a}&bogus",
              "color=%23000000", f"src={a}&txt=prefilled"):
        add("GET", f"{g}/write?{q}")
    for q in (f"verse={a}&verse={b}", f"verse={a}-{b}&x=1", "verse=%", "verse=%G1", "verse=%FF", f"verse={a}%2d{b}",
              "Verse=" + a, "verse"):
        add("GET", f"{g}/read?{q}")

    # Names: lengths around 120, characters, encodings.
    for name in ("a" * 119, "b" * 120, "c" * 121, "d" * 300, "cmp.dots", "cmp_under-dash", "-", "_", ".", "..",
                 "...", "Piazza", "PIAZZA", "a b", "a%20b", "a+b", "a%2Fb", "a%2fb", "%70iazza", "pi%7Azza", "%",
                 "%G1", "%FF", "%C3%A4", "\u00e4", "a~b", "a!b", "a*b", "a'b", "a@b", "a:b", "%2e", "%2e%2e",
                 "cmp%00", "e" * 120 + "%20"):
        add("GET", f"/torvaline/g/{name}")
        add("GET", f"/torvaline/g/{name}/walk?line={a}")
    add("HEAD", "/torvaline/g/" + "f" * 120)
    add("GET", "/torvaline/g/" + "f" * 120)
    add("GET", "/torvaline/g/" + "f" * 120 + "/read?verse=" + str(top + 1))

    # Slashes, dot segments, letter case, encoded route words.
    for target in ("//torvaline", "/torvaline/", "/torvaline//", "/torvaline//g/piazza", "/torvaline/g//piazza",
                   "/torvaline/g/piazza/", "/torvaline/g/piazza//", f"{g}//walk?line={a}", f"{g}/walk/?line={a}",
                   f"{g}/walk//?line={a}", f"{g}/read/?verse={a}", f"{g}/write/?src={a}", "/torvaline/new-subgraph/",
                   "/torvaline/new-subgraph//", "/torvaline/./g/piazza", "/torvaline/g/./piazza",
                   "/torvaline/g/../g/piazza", "/torvaline/g/piazza/..", "/torvaline/g/piazza/.", f"{g}/./walk?line={a}",
                   f"{g}/x/../walk?line={a}", "/torvaline/%2e/g/piazza", "/torvaline/g/piazza/%2e%2e",
                   "/Torvaline", "/TORVALINE/g/piazza", "/torvaline/G/piazza", f"{g}/Walk?line={a}",
                   f"{g}/%77alk?line={a}", "/%74orvaline", "/torvaline/g", "/torvaline/g/", "/torvaline/static",
                   "/torvaline/static/", "/torvaline/static//styles.css", "/torvaline?x=1", "/torvaline/?x=1",
                   "/torvaline#x", "*", "http://localhost/torvaline", "torvaline", "/torvaline/%",
                   "/torvaline/g/piazza/walk%3Fline=1", f"{g}/walk?line={a}/", "/torvaline/g/piazza/write-submit/"):
        add("GET", target)
        add("HEAD", target)

    # Static files: present, missing, escaping the directory, ranges.
    for target in ("styles.css", "favicon.ico", "missing.css", "Styles.css", "styles.css/", "styles.css?v=1",
                   "styles%2Ecss", "./styles.css", "../static/styles.css", "..", "../", "%2e%2e", "%2e%2e/",
                   "../torvaline.db", "%2e%2e/torvaline.db", "..%2ftorvaline.db", "%2e%2e%2ftorvaline.db",
                   "..%5ctorvaline.db", "../db/schema.sql", "../../etc/hostname", "%2e%2e/%2e%2e/etc/hostname",
                   "/etc/hostname", "%2Fetc%2Fhostname", "styles.css%00", "styles.css%00.txt", "%", "%G1", "%FF",
                   ".", "x/../styles.css", "styles.css/..", "sub/", "~", ".htaccess", "styles.css."):
        add("GET", f"/torvaline/static/{target}")
        add("HEAD", f"/torvaline/static/{target}")
    for r in ("bytes=0-9", "bytes=10-", "bytes=-5", "bytes=0-0", "bytes=6051-", "bytes=6052-", "bytes=100000-",
              "bytes=9-0", "bytes=0-9,20-29", "bytes=0-9, 5-14", "bytes=abc", "bytes=", "lines=0-9", "bytes=-0",
              "bytes=0-99999999999999999999", "bytes = 0-9", "BYTES=0-9"):
        add("GET", "/torvaline/static/styles.css", [("Range", r)], note=f"Range: {r}")
        add("HEAD", "/torvaline/static/styles.css", [("Range", r)], note=f"Range: {r}")
    add("GET", "/torvaline/static/favicon.ico", [("Range", "bytes=0-3")], note="Range: bytes=0-3")
    add("GET", "/torvaline/static/missing.css", [("Range", "bytes=0-3")], note="Range: bytes=0-3")
    add("GET", g, [("Range", "bytes=0-3")], note="Range: bytes=0-3")
    for name, value in (("If-Modified-Since", "Wed, 01 Jan 2020 00:00:00 GMT"),
                        ("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"), ("If-Modified-Since", "garbage"),
                        ("If-None-Match", "*"), ("If-None-Match", '"x"'), ("If-Range", '"x"'),
                        ("If-Unmodified-Since", "Wed, 01 Jan 2020 00:00:00 GMT")):
        add("GET", "/torvaline/static/styles.css", [(name, value)], note=f"{name}: {value}")
        if name == "If-Range":
            add("GET", "/torvaline/static/styles.css", [(name, value), ("Range", "bytes=0-9")],
                note=f"{name}: {value}, Range: bytes=0-9")

    # Accept headers, some refusing HTML.
    for accept in ("text/plain", "application/json", "text/html", "text/html;q=0", "*/*;q=0", "text/*", "text/*;q=0",
                   "", "garbage", "text/html;q=abc", "image/*, */*;q=0", "TEXT/HTML", "text/html;charset=utf-8",
                   "application/xhtml+xml", "text/plain, text/html;q=0.1", "*/*, text/html;q=0", ",,,"):
        for target in ("/torvaline", g, f"{g}/walk?line={a}", f"{g}/read?verse={a}-{b}", f"{g}/write?src={a}",
                       f"{g}/walk", "/torvaline/new-subgraph", "/torvaline/static/styles.css", "/torvaline/nothing"):
            add("GET", target, [("Accept", accept)], note=f"Accept: {accept}")
        add("POST", f"{g}/write-submit", [("Accept", accept), ("Content-Type", FORM)],
            form(src=ids[19], txt=f"cmp accept {accept}", color="#123456"), note=f"Accept: {accept}")
    add("GET", g, [("Accept", "text/plain"), ("Accept", "text/html")], note="two Accept fields")

    # Bodies where none belongs.
    add("GET", g, body=b"hello", note="body hello")
    add("GET", f"{g}/walk?line={a}", body=b"line=1", note="body line=1")
    add("HEAD", "/torvaline", body=b"x", note="body x")
    add("GET", "/torvaline/static/styles.css", body=b"abc", note="body abc")
    add("POST", "/torvaline/g/cmp-missing/clear", [("Content-Type", FORM)], b"a=1", note="body a=1")

    # write-submit: content types and bodies.
    last = ids[19]
    ok = dict(src=last, txt="cmp submitted", color="#123456")
    for ctype in ("text/plain", "multipart/form-data; boundary=x", "application/json", "", "application/x-www-form",
                  FORM + "; charset=utf-8", FORM + ";charset=UTF-8", FORM + "; charset=latin1",
                  "Application/X-WWW-Form-Urlencoded", FORM + ";", FORM + " ; x=y", "*/*", None):
        headers = [] if ctype is None else [("Content-Type", ctype)]
        add("POST", f"{g}/write-submit", headers, form(**ok), note=f"Content-Type: {ctype}")
    bodies = [form(**ok), form(src=last, txt="cmp no color"), form(src=last, color="#123456"),
              form(src=last, txt="", color="#123456"), form(src=last, txt="cmp " + "y" * 116, color="#123456"),
              form(src=last, txt="cmp " + "y" * 117, color="#123456"), form(src=last, txt="cmp tab\tin", color="#123456"),
              form(src=last, txt="cmp \u00e9t\u00e9 \u2603", color="#123456"), form(src=last, txt="   ", color="#123456"),
              form(src=last, txt="cmp x", color="red"), form(src=last, txt="cmp x", color="#12345"),
              form(src=last, txt="cmp x", color="#1234567"), form(src=last, txt="cmp x", color="#GGGGGG"),
              form(src=last, txt="cmp x", color="#000000"), form(src=last, txt="cmp x", color="#FFFFFF"),
              form(src=last, txt="cmp x", color="123456"), form(src=str(top + 1000), txt="cmp x", color="#123456"),
              form(src="9223372036854775807", txt="cmp x", color="#123456"),
              form(src="9223372036854775808", txt="cmp x", color="#123456"),
              form(src="18446744073709551616", txt="cmp x", color="#123456"),
              form(src="1" * 30, txt="cmp x", color="#123456"), form(src="0" + last, txt="cmp zero", color="#123456"),
              form(src="-1", txt="cmp x", color="#123456"), form(src="", txt="cmp empty src", color="#123456"),
              form(dst=a, txt="cmp dst only", color="#123456"), form(src=last, dst=a, txt="cmp loop", color="#123456"),
              form(txt="cmp orphan", color="#123456"), form(src="1", txt="cmp other subgraph", color="#123456"),
              form(src=last, txt="cmp x", color="#123456") + b"&src=" + a.encode(),
              form(src=last, txt="cmp x", color="#123456") + b"&txt=again",
              form(src=last, txt="cmp x", color="#123456") + b"&unknown=1", b"src=" + last.encode() + b"&txt=cmp+%&color=%23123456",
              b"src=" + last.encode() + b"&txt=cmp+%G1&color=%23123456", b"src=" + last.encode() + b"&txt=cmp+%FF&color=%23123456",
              b"src=" + last.encode() + b"&txt=cmp+%01&color=%23123456", b"src=" + last.encode() + b"&txt=cmp+a%00b&color=%23123456",
              b"src=" + last.encode() + b"&txt=cmp+raw+\xc3\xa9&color=%23123456",
              b"src=" + last.encode() + b"&txt=cmp+bad+\xff&color=%23123456", b"", b"&", b"=", b"txt",
              b"src=" + last.encode() + b"&txt=cmp%20pct%20spaces&color=%23123456",
              b"src=" + last.encode() + b";txt=cmp+semi;color=%23123456"]
    for body in bodies:
        add("POST", f"{g}/write-submit", [("Content-Type", FORM)], body)
    add("POST", f"{g}/write-submit", [("Content-Type", FORM)], form(**ok), chunked=True, note="chunked body")
    add("POST", f"{g}/write-submit", [("Content-Type", FORM)], form(src=last, color="#123456", txt="cmp " + "z" * 2000),
        note="txt of 2004 characters")
    add("POST", f"{g}/write-submit", [("Content-Type", FORM)], b"txt=" + b"a" * (1 << 20), note="body of 1 MiB + 4")
    add("POST", "/torvaline/g/piazza/write-submit", [("Content-Type", FORM)], form(src="1", txt="cmp on piazza",
                                                                                        color="#123456"))
    add("POST", "/torvaline/g/cmp-missing/write-submit", [("Content-Type", FORM)], form(txt="cmp x", color="#123456"))
    add("POST", "/torvaline/g/cmp-empty/write-submit", [("Content-Type", FORM)], form(src=a, txt="cmp x", color="#123456"))
    add("POST", "/torvaline/g/%/write-submit", [("Content-Type", FORM)], form(txt="cmp x", color="#123456"))
    add("POST", f"{g}/write-submit?src={last}", [("Content-Type", FORM)], form(txt="cmp query src", color="#123456"))
    # What the writes left.
    for target in (g, f"{g}/walk?line={last}", f"{g}/walk?line={a}", f"{g}/read?verse={a}"):
        add("GET", target)

    # Managing: clear, reset and delete, each twice, and the pages after.
    m = "/torvaline/g/cmp-managed"
    for action in ("clear", "reset", "delete"):
        add("GET", m)
        add("GET", f"{m}/walk?line=1")
        add("POST", f"{m}/{action}", [("Content-Type", FORM)], b"")
        add("GET", m)
        add("GET", f"{m}/read")
        add("GET", f"{m}/walk")
        add("GET", f"{m}/write")
        add("POST", f"{m}/{action}", [("Content-Type", "text/plain")], b"x", note="Content-Type: text/plain")
        add("POST", f"{m}/{action}", body=None, note="no body, no Content-Type")
    for action in ("clear", "reset", "delete"):
        for name in ("piazza", "Piazza", "cmp-missing", "%", "a" * 121, "cmp-other/"):
            add("POST", f"/torvaline/g/{name}/{action}", [("Content-Type", FORM)], b"")
    add("GET", "/torvaline/g/cmp-other")
    add("POST", "/torvaline/g/cmp-other/delete", [("Content-Type", FORM)], b"")
    add("GET", "/torvaline/g/cmp-other/read?verse=1")
    return T


# ------------------------------------------------------------------- one run

def db_lines(db):
    """(text, colour) of every line the database holds now."""
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
        try:
            return set(con.execute("SELECT txt, color FROM lines"))
        finally:
            con.close()
    except sqlite3.Error:
        return set()


def run(binary, out_path):
    """Starts binary in a fresh work directory (in this process's network
    namespace), sends the seed and the table, stops it; pickles what came."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    started = time.monotonic()
    server = harness.Server(binary, "answers")
    result = {"binary": binary, "seed": [], "answers": [], "labels": [], "targets": [], "seeds": {}, "output": ""}
    try:
        seen = set()
        for entry, _ in seed_requests():
            result["seed"].append((entry.label(), send_h1(entry), entry.target))
        seen.update(db_lines(server.db))
        ids, written = fill(send_h1)
        result["seed"] += [(e.label(), answer, e.target) for e, answer in written]
        result["ids"] = ids
        for entry in table(ids):
            if time.monotonic() - started > RUN_SECONDS:
                result["cut"] = True
                break
            result["labels"].append(entry.label())
            result["targets"].append(entry.target)
            result["answers"].append((send_h1(entry), send_h2(entry)))
            if entry.method != "GET" or "/g/" in entry.target:
                seen.update(db_lines(server.db))
        result["seeds"] = {(t, c) for t, c in seen if not t.startswith(OWN_TEXT)}
        result["stop"] = server.terminate()[1]
        result["output"] = server.output()
    finally:
        server.close()
    result["seconds"] = time.monotonic() - started
    with open(out_path, "wb") as f:
        pickle.dump(result, f)


# -------------------------------------------------------------- normalising

def text_forms(text):
    forms = {text, html.escape(text), html.escape(text, quote=False)}
    for apostrophe in ("&#39;", "&#x27;", "&apos;", "&rsquo;"):
        forms.add(html.escape(text, quote=False).replace("'", apostrophe))
        forms.add(html.escape(text).replace("&#x27;", apostrophe))
    return forms


def random_route(target):
    """The route a target names when it is one whose answer the server
    draws at random (a redirect to a random line, verse, suggestion or new
    name): "new", "read", "write", "walk" or None."""
    path, _, query = target.partition("?")
    if re.fullmatch(r"/torvaline/new-subgraph/?", path):
        return "new"
    m = re.fullmatch(r"/torvaline/g/[^/]+/(read|write|walk)/?", path)
    if not m:
        return None
    keys = {pair.split("=", 1)[0] for pair in query.split("&") if "=" in pair}
    needs = {"read": {"verse"}, "write": {"src", "dst", "init"}, "walk": {"line"}}[m.group(1)]
    return None if keys & needs else m.group(1)


def seeded_page(target, filled):
    """"page" or "walk" when the target is the page or a walk page of a
    subgraph seeded by the server (every one but the two this tool clears
    and fills): the arrows between seed lines are drawn at random, and so are
    the page's count of edges and a walk page's predecessors and
    successors. None otherwise."""
    from urllib.parse import unquote
    m = re.fullmatch(r"/torvaline/g/([^/?]+)(/walk)?/?(\?.*)?", target)
    if not m or unquote(m.group(1)) in filled:
        return None
    if m.group(2):
        return "walk" if m.group(3) and "line=" in m.group(3) else None
    return "page"


RANDOM_QUERY = {"read": r"verse=\d+(-\d+){0,15}", "walk": r"line=\d+",
                "write": r"src=\d+(&dst=\d+)?|dst=\d+|init=_"}
SEED_COLOUR = re.compile(rb"(color: *)(#[0-9a-fA-F]{6})")
COLOR_INPUT = re.compile(rb'(<input value=")#[0-9a-fA-F]{6}(" name="color")')


def normalise(answer, target, seeds, filled=("cmp", "cmp-empty")):
    """The answer less what the server draws at random: the Date header,
    the Location of a random redirect (its shape kept), the colour the
    write form suggests, the texts and colours of the seven lines a new
    subgraph is seeded with, and what their random arrows decide (the count
    of edges, a walk page's neighbours, and so the Content-Length)."""
    headers = []
    kind = random_route(target)
    for name, value in answer["headers"]:
        if name == "date":
            continue
        if name == "location" and kind == "new":
            value = re.sub(r"^(/torvaline/g/)[A-Za-z0-9._-]{1,120}$", r"\1<random name>", value)
        elif name == "location" and kind:
            # Only the shape: which lines, and for a suggestion whether it
            # names src, dst or both, are drawn at random.
            path, _, query = value.partition("?")
            if re.fullmatch(RANDOM_QUERY[kind], query):
                value = path + "?<random " + kind + ">"
        headers.append((name, value))
    seeded = seeded_page(target, filled)
    if seeded:
        headers = [(n, "<drawn at random>" if n == "content-length" else v) for n, v in headers]
    body = COLOR_INPUT.sub(rb"\1<random colour>\2", answer["body"])
    if seeded == "page":
        body = re.sub(rb"\d+ edges", b"<random count of> edges", body)
    elif seeded == "walk" and answer["status"].endswith(("200", "200 OK")):
        body = b"<drawn at random>"
    html_page = any(n == "content-type" and v.startswith("text/html") for n, v in headers)
    if seeds and body and html_page:
        texts = sorted({f.encode() for t, _ in seeds for f in text_forms(t)}, key=len, reverse=True)
        colours = {("#" + c.lstrip("#")).lower().encode() for _, c in seeds}
        for t in texts:
            body = body.replace(t, b"<seed text>")
        body = SEED_COLOUR.sub(lambda m: m.group(1) + b"<seed colour>" if m.group(2).lower() in colours
                               else m.group(0), body)
    if body != answer["body"]:
        # The body is compared as normalised, its length with it.
        length = str(len(answer["body"]))
        headers = [(n, "<length of the body>" if n == "content-length" and v == length else v) for n, v in headers]
    return {"status": answer["status"], "headers": headers, "body": body, "note": answer["note"]}


def facets(answer):
    """{facet: value} compared one by one."""
    out = {"status": answer["status"], "note": answer["note"], "body": answer["body"],
           "header order": tuple(n for n, _ in answer["headers"])}
    for name, value in answer["headers"]:
        key = "header " + name
        out[key] = (out[key] + ", " + value) if key in out else value
    return out


def show(facet, value):
    if value is None:
        return "(absent)"
    if facet == "body":
        return f"{len(value)} bytes sha256:{hashlib.sha256(value).hexdigest()[:12]}"
    if facet == "header order":
        return " ".join(value)
    return repr(value) if value != "" else "''"


def first_difference(x, y):
    n = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
    return n, short(x[max(0, n - 20):n + 40]), short(y[max(0, n - 20):n + 40])


def compare(before, before2, after, after2, quiet=False):
    """Prints one line per difference (and per part that varies between two
    runs of one binary unless quiet); returns the closing summary."""
    differ_lines, vary_lines = [], []
    differing, varying = set(), set()

    def visit(where, proto, label, answers, target, filled=("cmp", "cmp-empty")):
        b1, b2, a1, a2 = (facets(normalise(ans, target, seeds, filled)) for ans, seeds in answers)
        for key in sorted(set(b1) | set(b2) | set(a1) | set(a2)):
            vb1, vb2, va1, va2 = (d.get(key) for d in (b1, b2, a1, a2))
            if vb1 != vb2 or va1 != va2:
                vary_lines.append(f"varies  {proto:3} {label}: {key}")
                varying.add((where, proto))
            elif vb1 != va1:
                text = f"differs {proto:3} {label}: {key} {show(key, vb1)} -> {show(key, va1)}"
                if key == "body" and vb1 and va1:
                    n, x, y = first_difference(vb1, va1)
                    text += f", from byte {n}: {x!r} | {y!r}"
                differ_lines.append(text)
                differing.add((where, proto))

    runs = (before, before2, after, after2)
    for i, (label, _, target) in enumerate(before["seed"]):
        if all(i < len(r["seed"]) for r in runs):
            visit(("seed", i), "h1", "(seeding) " + label, [(r["seed"][i][1], r["seeds"]) for r in runs], target, ())
    n = min(len(r["answers"]) for r in runs)
    for i in range(n):
        label = before["labels"][i]
        if after["labels"][i] != label:
            differ_lines.append(f"differs     request {i}: {label} -> {after['labels'][i]} (the seeding gave other ids)")
            differing.add((i, "table"))
        target = before["targets"][i]
        for p, proto in enumerate(("h1", "h2")):
            visit(i, proto, label, [(r["answers"][i][p], r["seeds"]) for r in runs], target)
    # The server's own output (block-buffered, so only its counts of each
    # line are comparable) and how it ended at SIGTERM.
    whole = [{"stop at SIGTERM": r.get("stop")} for r in runs]
    for d, r in zip(whole, runs):
        for line, count in __import__("collections").Counter(r["output"].splitlines()).items():
            d["output line " + repr(line)] = f"{count} times"
    for key in sorted(set().union(*whole)):
        vb1, vb2, va1, va2 = (d.get(key) for d in whole)
        if vb1 != vb2 or va1 != va2:
            vary_lines.append(f"varies      server: {key}")
        elif vb1 != va1:
            differ_lines.append(f"differs     server: {key}: {vb1 or '(none)'} -> {va1 or '(none)'}")
    for line in differ_lines:
        print(line)
    if not quiet:
        for line in vary_lines:
            print(line)
    for r in runs:
        if r.get("cut"):
            print(f"note: the run of {r['binary']} was cut off after {RUN_SECONDS} s")
    pairs = {w for w, _ in differing}
    return (f"compared {n} requests over 2 protocols: {len(pairs)} differ "
            f"({len(differing)} answers differ; {len(varying)} answers have parts that vary between two runs "
            f"of one binary, not counted)")


def main(argv):
    quiet = "-q" in argv
    args = [a for a in argv if a != "-q"]
    if len(args) == 3 and args[0] == "--run":
        run(args[1], args[2])
        return 0
    if len(args) != 2:
        print("usage: tools/compare-answers [-q] BEFORE_BINARY AFTER_BINARY", file=sys.stderr)
        return 2
    binaries = [os.path.realpath(b) for b in args]
    for b in binaries:
        if not os.access(b, os.X_OK):
            print(f"no server binary at {b}", file=sys.stderr)
            return 2
    started = time.monotonic()
    work = __import__("tempfile").mkdtemp(prefix="compare-answers-", dir="/tmp")
    # Each binary twice (what differs between its own two runs is random),
    # every run in a network namespace of its own, so all four at once.
    jobs = []
    for n, binary in enumerate([binaries[0], binaries[0], binaries[1], binaries[1]]):
        out = os.path.join(work, f"run{n}.pickle")
        log = open(os.path.join(work, f"run{n}.log"), "wb")
        cmd = ["unshare", "-rn", sys.executable, "-B", os.path.abspath(__file__), "--run", binary, out]
        jobs.append((subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT), out, log))
    results = []
    for process, out, log in jobs:
        try:
            process.wait(RUN_SECONDS + 120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()
        if not os.path.exists(out):
            print(f"a run failed; its output is in {log.name}", file=sys.stderr)
            return 1
        with open(out, "rb") as f:
            results.append(pickle.load(f))
    summary = compare(*results, quiet=quiet)
    __import__("shutil").rmtree(work, ignore_errors=True)
    print(f"{summary}; {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
