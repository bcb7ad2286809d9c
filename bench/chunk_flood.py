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


# A chunk-size line that never ends, trickled: what the server spends on
# it against the same bytes read as chunk data after a plain line.
TRICKLE_POST = (b"POST /torvaline/g/fz/clear HTTP/1.1\r\nHost: localhost\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
TRICKLE_LINES = [("the line 1;a=\" (quote unclosed), then 100,000 x", b'1;a="\r\n'),
                 ("the same bytes after a plain line f0000", b"f0000\r\n")]
TRICKLE_BYTES = 25000  # one every 0.2 ms: about 5 s, and the buffer never full
TRICKLE_GAP = 0.0002


def cpu_seconds(pid):
    """Processor time (user and system) the process has used."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def trickle(server, line):
    """Sends the header, the line, 100,000 x at once, then TRICKLE_BYTES
    more x one at a time, TRICKLE_GAP apart: (the server's processor time
    over it, seconds taken, what was answered by then, what is answered once
    64 KiB more x arrive at once)."""
    time.sleep(0.5)
    before = cpu_seconds(server.pid)
    began = time.monotonic()
    answer = None
    with socket.create_connection((HOST, PORT), 30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(TRICKLE_POST + line + b"x" * 100000)
        s.setblocking(False)
        due = time.monotonic()
        for _ in range(TRICKLE_BYTES):
            due += TRICKLE_GAP
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                if s.recv(65536):
                    answer = "an answer while trickling"
                    break
            except BlockingIOError:
                pass
            s.send(b"x")
        took = time.monotonic() - began
        used = cpu_seconds(server.pid) - before
        s.setblocking(True)
        s.settimeout(10)
        data = b""
        try:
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
    return used, took, answer, parsed[0] if parsed else "none, closed"


def run_trickle(binary):
    used = []
    for label, line in TRICKLE_LINES:
        server = Server(binary, "chunk-flood")
        try:
            cpu, took, answer, after = trickle(server, line)
        finally:
            server.close()
        used.append(cpu)
        print(f"  {label:<62} server processor {cpu:5.2f} s in {took:4.1f} s"
              f"{', ' + answer if answer else ''}; with 64 KiB more: {after}", flush=True)
    print(f"  {'ratio, unclosed line to plain line':<62} {used[0] / max(used[1], 0.01):5.1f}x", flush=True)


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
