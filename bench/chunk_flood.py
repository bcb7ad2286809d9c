"""What one connection, or eight at once, can make each binary hold with
the bytes that frame a chunked body; see bench/chunk-flood."""

import os
import socket
import sys
import threading
import time

from harness import HOST, PORT, Server, measure_each, parse_response

MIB = 1024 * 1024
HEAD = (b"POST /torvaline/nothing HTTP/1.1\r\nHost: localhost\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n")

# (label, bytes after the header, bytes repeated after them, MiB in all,
# bytes that then end the request well, for a server that took it all)
SHAPES = [
    ("one chunk extension of 64 MiB", b"5;a=", b"x" * 65536, 64, b"\r\nabcde\r\n0\r\n\r\n"),
    ("64 MiB of leading zeros in a chunk size", b"", b"0" * 65536, 64, b"5\r\nabcde\r\n0\r\n\r\n"),
    ("64 MiB of trailer lines", b"3\r\nabc\r\n0\r\n", b"X-Trailer: some value\r\n" * 2849, 64, b"\r\n"),
    ("1-byte chunks, each with a 1,000-byte extension", b"",
     b"1;a=" + b"x" * 996 + b"\r\nb\r\n", 64, b"0\r\n\r\n"),
    ("one trailer field of 100,000 bytes", b"0\r\nX-Trailer: ", b"x" * 100000, 0.1, b"\r\n\r\n"),
]


def flood(start, filler, total, tail, out):
    """Sends start, then filler over and over up to total bytes (whole
    fillers), then tail, while the server answers nothing; out gets (bytes
    sent, status, seconds)."""
    began = time.monotonic()
    with socket.create_connection((HOST, PORT), 30) as s:
        s.sendall(start)
        sent = len(start)
        s.setblocking(False)
        view = memoryview(filler)
        offset = 0
        data = b""
        while sent < total or offset:
            try:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                break
            except BlockingIOError:
                pass
            except OSError:
                break
            try:
                n = s.send(view[offset:])
            except BlockingIOError:
                time.sleep(0.0005)
                continue
            except OSError:
                break
            sent += n
            offset = (offset + n) % len(filler)
        if sent >= total and not data:
            # Everything went: end the request, so that a server that took
            # it all answers what it made of it.
            s.setblocking(True)
            try:
                s.sendall(tail)
            except OSError:
                pass
        s.setblocking(True)
        s.settimeout(30)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            while parse_response(data) is None:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
    parsed = parse_response(data)
    status = parsed[0] if parsed else 0
    out.append((sent, status, time.monotonic() - began))


def peak_growth(server, connections, start, filler, total, tail):
    """RSS growth at the peak, RSS still held 2 s after, and what each
    connection got."""
    time.sleep(0.5)
    base = server.rss_mib()
    with open(f"/proc/{server.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from now
    results = []
    threads = [threading.Thread(target=flood, args=(start, filler, total, tail, results)) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(f"/proc/{server.pid}/status") as status:
        hwm = next(int(l.split()[1]) / 1024 for l in status if l.startswith("VmHWM:"))
    time.sleep(2)
    return hwm - base, server.rss_mib() - base, results


# Chunk-size lines whose bytes keep arriving, one every 0.2 ms after a
# first 100,000: what the server spends on each against the same bytes read
# as chunk data after a plain line.
TRICKLE_POST = (b"POST /torvaline/g/fz/clear HTTP/1.1\r\nHost: localhost\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
TRICKLE_SHAPES = [
    ("the line 1;a=\" (quote left open), then x", b'1;a="\r\n' + b"x" * 100000),
    ("the line 1;a=\"xxx... growing, no line end yet", b'1;a="' + b"x" * 100000),
    ("the last chunk's line 0;a=xxx (50,000), then a trailer",
     b"0;a=" + b"x" * 50000 + b"\r\nX-Trailer: " + b"x" * 50000),
    ("plain: the line f0000, then x as chunk data", b"f0000\r\n" + b"x" * 100000),
]
TRICKLE_BYTES = 25000  # one every 0.2 ms: about 5 s, and the buffer never full
TRICKLE_GAP = 0.0002


def cpu_seconds(pid):
    """Processor time (user and system) the process has used."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def trickle(server, start):
    """Sends the header and `start` at once, then TRICKLE_BYTES of x one at
    a time, TRICKLE_GAP apart, then 64 KiB more at once: (the server's
    processor time up to the 64 KiB, seconds taken, the answer and how many
    bytes had been trickled when it came)."""
    time.sleep(0.5)
    before = cpu_seconds(server.pid)
    began = time.monotonic()
    data = b""
    sent = 0
    with socket.create_connection((HOST, PORT), 30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(TRICKLE_POST + start)
        s.setblocking(False)
        due = time.monotonic()
        while sent < TRICKLE_BYTES:
            due += TRICKLE_GAP
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                data = s.recv(65536)
                break
            except BlockingIOError:
                pass
            try:
                sent += s.send(b"x")
            except OSError:
                break
        took = time.monotonic() - began
        used = cpu_seconds(server.pid) - before
        s.setblocking(True)
        s.settimeout(10)
        try:
            if not data:
                s.sendall(b"x" * 65536)
            s.shutdown(socket.SHUT_WR)
            while parse_response(data) is None:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
    parsed = parse_response(data)
    answer = f"{parsed[0]} after {sent:,} bytes trickled" if parsed else "none (closed)"
    return used, took, answer


def run_trickle(binary):
    used = []
    for label, start in TRICKLE_SHAPES:
        server = Server(binary, "chunk-flood")
        try:
            cpu, took, answer = trickle(server, start)
        finally:
            server.close()
        used.append(cpu)
        print(f"  {label:<56} processor {cpu:5.2f} s in {took:4.1f} s, answer {answer}", flush=True)
    plain = max(used[-1], 0.01)
    print("  against the plain line: " + ", ".join(f"{u / plain:.1f}x" for u in used[:-1]), flush=True)


def run(binary, n):
    run_trickle(binary)
    for label, body, filler, mib, tail in SHAPES:
        for connections in ([1, 8] if label.startswith("one chunk extension") else [1]):
            server = Server(binary, "chunk-flood")
            try:
                total = int(mib * MIB)
                peak, held, results = peak_growth(server, connections, HEAD + body, filler, total, tail)
                sent = max(r[0] for r in results) / MIB
                statuses = sorted({r[1] for r in results})
                name = label if connections == 1 else f"{connections} connections at once, each {label[4:]}"
                print(f"  {name:<62} peak +{peak:7.1f} MiB, held after +{held:6.1f} MiB, "
                      f"answer {statuses}, {sent:6.2f} MiB sent before it", flush=True)
            finally:
                server.close()


def main():
    measure_each(sys.argv[1:], run)


if __name__ == "__main__":
    main()
