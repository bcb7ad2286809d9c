"""HTTP/1.1 framing and connection handling of each binary, by hand; see
bench/http1-framing."""

import os
import shutil
import socket
import sqlite3
import sys
import time

from harness import HOST, PORT, Server, measure_each, parse_response

BIG = 4 * 1024 * 1024


def read_all(sock, wait=3.0):
    """Every byte until the server closes or is silent for `wait` seconds:
    (bytes, how it ended: "closed", "reset" or "open")."""
    sock.settimeout(wait)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, "open"
        except OSError:
            return data, "reset"
        if not chunk:
            return data, "closed"
        data += chunk


def answers(data, head_first=False):
    """(status, Connection field) of each whole answer in data."""
    out = []
    while data:
        if head_first and not out:
            if b"\r\n\r\n" not in data:
                break
            head, data = data.split(b"\r\n\r\n", 1)
            head = head.decode("latin-1")
        else:
            parsed = parse_response(data)
            if parsed is None:
                break
            status, head, body = parsed
            data = body[int(field(head, "content-length") or 0):]
        out.append((int(head.split(" ", 2)[1]), field(head, "connection"), head.split("\r\n", 1)[0]))
    return out


def field(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


class Probe:
    def __init__(self, server):
        self.server = server
        self.n = 0

    def name(self):
        self.n += 1
        return f"probe{self.n}x{int(time.time() * 1000) % 100000}"

    def exists(self, name):
        with sqlite3.connect(f"file:{self.server.db}?mode=ro", uri=True) as db:
            return db.execute("SELECT count(*) FROM domains WHERE name = ?", (name,)).fetchone()[0] > 0

    def send(self, data, head_first=False):
        with socket.create_connection((HOST, PORT), 5) as s:
            s.sendall(data)
            raw, end = read_all(s)
        return answers(raw, head_first), end

    def shape(self, label, make, head_first=False):
        """make(follow) gives the bytes, with `follow` (a whole request that
        creates a subgraph) placed where it would be read as a request."""
        name = self.name()
        follow = f"GET /torvaline/g/{name} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
        got, end = self.send(make(follow), head_first)
        time.sleep(0.2)
        ran = "RAN" if self.exists(name) else "no"
        print(f"  {label:<58} answers {[a[0] for a in got]!s:<12} {end:<6} next request ran: {ran}", flush=True)


def chunk(data):
    return f"{len(data):02x}\r\n".encode() + data + b"\r\n0\r\n\r\n"


def framing(p):
    print(" Transfer-Encoding shapes, each followed by a request for a new subgraph", flush=True)
    post = b"POST /torvaline/nothing HTTP/1.1\r\nHost: localhost\r\n"
    submit = b"POST /torvaline/g/piazza/write-submit HTTP/1.1\r\nHost: localhost\r\n"
    p.shape("GET /torvaline, TE: gzip, request as body",
            lambda f: b"GET /torvaline HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n" + f)
    p.shape("GET /torvaline, TE: identity, request as body",
            lambda f: b"GET /torvaline HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n\r\n" + f)
    p.shape("HEAD /torvaline, TE: gzip, request as body",
            lambda f: b"HEAD /torvaline HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n" + f, True)
    p.shape("GET static/styles.css, TE: deflate, request as body",
            lambda f: b"GET /torvaline/static/styles.css HTTP/1.1\r\nHost: localhost\r\n"
                      b"Transfer-Encoding: deflate\r\n\r\n" + f)
    p.shape("write-submit, TE: chunked, chunked, request after header",
            lambda f: submit + b"Transfer-Encoding: chunked, chunked\r\n\r\n" + f)
    p.shape("POST nothing, TE: chunked, chunked + CL: 4, request in chunk",
            lambda f: post + b"Transfer-Encoding: chunked, chunked\r\nContent-Length: 4\r\n\r\n" + chunk(f))
    p.shape("POST nothing, TE: gzip + CL: 4, request in chunk",
            lambda f: post + b"Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n" + chunk(f))
    p.shape("POST nothing, TE: (empty) + CL: 4, request in chunk",
            lambda f: post + b"Transfer-Encoding:\r\nContent-Length: 4\r\n\r\n" + chunk(f))
    p.shape("POST nothing, CL: 4 + TE: chunked, chunked, request in chunk",
            lambda f: post + b"Content-Length: 4\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunk(f))
    p.shape("write-submit, no Content-Type, TE: xchunked, request as body",
            lambda f: submit + b"Transfer-Encoding: xchunked\r\n\r\n" + f)
    p.shape("write-submit, TE: gzip, chunked, form in chunk",
            lambda f: submit + b"Content-Type: application/x-www-form-urlencoded\r\n"
                      b"Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk(b"txt=gzipped&color=%23000000") + f)
    p.shape("HTTP/1.0 keep-alive, TE: chunked, then the request",
            lambda f: b"POST /torvaline/nothing HTTP/1.0\r\nConnection: keep-alive\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + f)
    p.shape("control: TE: chunked alone, then the request",
            lambda f: post + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + f)


def smaller(p):
    print(" Connection options (HTTP/1.0 unless said), then a request for a new subgraph", flush=True)
    for label, fields in [("keep-alive, close", b"Connection: keep-alive, close\r\n"),
                          ("close, keep-alive", b"Connection: close, keep-alive\r\n"),
                          ("keep-alive / close on two lines", b"Connection: keep-alive\r\nConnection: close\r\n"),
                          ("control: keep-alive", b"Connection: keep-alive\r\n")]:
        p.shape(label, lambda f, fields=fields: b"GET /torvaline HTTP/1.0\r\n" + fields + b"\r\n" + f)
    print(" Host values", flush=True)
    for host in ["a:b", "a:80:80", "[::1", "]", "a%zz", "%", "localhost", "localhost:8080", "[::1]:8080", ""]:
        got, end = p.send(f"GET /torvaline HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        print(f"  Host: {host!r:<20} answers {[a[0] for a in got]}", flush=True)
    print(" Absolute-form targets", flush=True)
    for target in ["http://user:pw@x/torvaline", "http://user@x/torvaline", "http://x:abc/torvaline",
                   "http://x:8080/torvaline"]:
        got, end = p.send(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        print(f"  GET {target:<36} answers {[a[0] for a in got]}", flush=True)
    print(" Request lines", flush=True)
    got, _ = p.send(b"GET /torvaline?" + b"q" * 70000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
    print(f"  request line of 70,000 bytes            answers {[a[0] for a in got]}", flush=True)
    p.shape("CRLF before the request line, then the request",
            lambda f: b"\r\nGET /torvaline HTTP/1.1\r\nHost: localhost\r\n\r\n" + f)
    name = p.name()
    got, _ = p.send(f"GET torvaline/g/{name} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    time.sleep(0.2)
    print(f"  GET torvaline/g/NAME (no slash)          answers {[a[0] for a in got]} "
          f"subgraph made: {'yes' if p.exists(name) else 'no'}", flush=True)
    got, _ = p.send(b"GET /torvaline HTTP/1.2\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    print(f"  GET /torvaline HTTP/1.2                  {[a[2] for a in got]}", flush=True)


def split_send(data, at, pause=0.2):
    """data in two writes, the first of `at` bytes, `pause` seconds apart:
    the statuses answered."""
    with socket.create_connection((HOST, PORT), 5) as s:
        s.sendall(data[:at])
        time.sleep(pause)
        try:
            s.sendall(data[at:])
        except OSError:
            pass
        raw, _ = read_all(s)
    return [a[0] for a in answers(raw)]


def header_shapes(p):
    print(" Headers past the limit, folded values, a trailer field Connection: close", flush=True)
    host = b"Host: localhost\r\n"
    long_line = b"GET /torvaline?" + b"a" * 5000 + b" HTTP/1.1\r\n"
    field = b"X: " + b"v" * (61000 - 5) + b"\r\n"
    got, _ = p.send(long_line + host + field + b"\r\n")
    label = f"request line of 5,020 bytes in a header of {len(long_line + host + field) + 2:,}"
    print(f"  {label:<58} answers {[a[0] for a in got]}", flush=True)
    line = b"GET /torvaline HTTP/1.1\r\n"
    fill = 65537 - len(line) - len(host) - 2
    big = line + host + b"X: " + b"v" * (fill - 5) + b"\r\n\r\n"
    for at in (len(big), 10):
        how = "in one write" if at == len(big) else "10 bytes, the rest 0.2 s later"
        label = f"header of {len(big):,}, request line of {len(line)}, {how}"
        print(f"  {label:<58} answers {split_send(big, at)}", flush=True)
    for label, value in [("X: a, then a fold of 4 bytes", b"a\r\n bbbb"),
                         ("X: a, then a fold of 4,100 bytes", b"a\r\n " + b"b" * 4100),
                         ("a fold of 4,100 bytes in a 60 KiB header", b"a\r\n " + b"b" * 4100)]:
        pad = b"Y: " + b"y" * (60 * 1024 - 4200) + b"\r\n" if "60 KiB" in label else b""
        got, _ = p.send(line + host + pad + b"X: " + value + b"\r\nConnection: close\r\n\r\n")
        print(f"  {label:<58} answers {[a[0] for a in got]}", flush=True)
    p.shape("chunked POST, trailer Connection: close, then the request",
            lambda f: b"POST /torvaline/nothing HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"0\r\nConnection: close\r\n\r\n" + f)


def linger(p, runs=3):
    """A 4 MiB static file asked for with Connection: close, followed in the
    same write by 15 KB of pipelined requests; the client's receive buffer is
    8 KB."""
    print(" 4 MiB static file, Connection: close, 15 KB pipelined after it, 8 KB receive buffer", flush=True)
    for n in range(runs):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.connect((HOST, PORT))
        data = b"GET /torvaline/static/big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        while len(data) < 15 * 1024:
            data += b"GET /torvaline HTTP/1.1\r\nHost: localhost\r\n\r\n"
        s.sendall(data)
        raw, end = read_all(s, 10)
        s.close()
        body = len(raw) - raw.find(b"\r\n\r\n") - 4 if b"\r\n\r\n" in raw else 0
        print(f"  run {n + 1}: {body:>9} of {BIG} body bytes, connection {end}", flush=True)


def run(binary, n):
    server = Server(binary, "h1-framing")
    try:
        # A static directory of its own, with the large file.
        static = os.path.join(server.work, "static")
        source = os.path.realpath(static)
        os.unlink(static)
        shutil.copytree(source, static)
        with open(os.path.join(static, "big.bin"), "wb") as f:
            f.write(b"b" * BIG)
        p = Probe(server)
        framing(p)
        smaller(p)
        header_shapes(p)
        linger(p)
    finally:
        server.close()


def main():
    measure_each(sys.argv[1:], run)


if __name__ == "__main__":
    main()
