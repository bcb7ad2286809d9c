"""What one connection, or eight at once, can make each binary hold with
the bytes that frame a chunked body; see bench/chunk-flood."""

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


def run(binary, n):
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
