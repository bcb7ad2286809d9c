"""bench/hpack-bomb's driver: the server's processor time and a visitor's
page times under h2c connections whose header blocks are nearly all
one-byte references to a large field of the HPACK dynamic table.

  hpack_bomb.py BINARY...      inside a private network namespace
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

from harness import HOST, PORT, Server, measure_each

CONNECTIONS = int(os.environ.get("CONNECTIONS", "16"))
BLOCKS = int(os.environ.get("BLOCKS", "150"))
REFERENCES = int(os.environ.get("REFERENCES", "16000"))
WATCH = float(os.environ.get("WATCH", "5"))
TICK = os.sysconf("SC_CLK_TCK")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_integer(flags, prefix_bits, value):
    """An HPACK integer (RFC 7541, section 5.1)."""
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([flags | value])
    out = [flags | top]
    value -= top
    while value >= 128:
        out.append(0x80 | value % 128)
        value //= 128
    return bytes(out + [value])


# GET /torvaline: :method and :scheme from the static table, :authority and
# :path as literals without indexing.
FIELDS = b"\x82\x86" + b"\x01\x09localhost" + b"\x04\x0a/torvaline"
# A 4,000-byte field added to the dynamic table (literal with incremental
# indexing): its only entry, index 62.
FILL = hpack_integer(0x40, 6, 0) + hpack_integer(0, 7, 6) + b"x-fill" + hpack_integer(0, 7, 4000) + b"f" * 4000
HEADERS, GOAWAY, END_STREAM, END_HEADERS = 1, 7, 0x1, 0x4


def bomb(result):
    """One connection: the field into the table on stream 1, then BLOCKS
    blocks of REFERENCES references to it, while its answers are read until
    the last is answered or the server ends the connection. Bytes sent are
    those the kernel took, whether or not the server read them."""
    s = socket.create_connection((HOST, PORT))
    last = 1 + 2 * BLOCKS
    state = {"sent": 0, "goaway": None, "answers": 0}

    def read():
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return
                data += chunk
                while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
                    length, kind, flags = int.from_bytes(data[:3], "big"), data[3], data[4]
                    stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
                    payload = data[9:9 + length]
                    data = data[9 + length:]
                    if kind == GOAWAY and len(payload) >= 8:
                        state["goaway"] = int.from_bytes(payload[4:8], "big")
                    if kind == HEADERS and flags & END_STREAM:
                        state["answers"] += 1
                        if stream == last:
                            return
        except OSError:
            pass

    reader = threading.Thread(target=read)
    reader.start()
    try:
        opening = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
        opening += frame(HEADERS, END_HEADERS | END_STREAM, 1, FIELDS + FILL)
        s.sendall(opening)
        state["sent"] += len(opening)
        references = bytes([0x80 | 62]) * REFERENCES
        for stream in range(3, last + 1, 2):
            block = frame(HEADERS, END_HEADERS | END_STREAM, stream, FIELDS + references)
            s.sendall(block)
            state["sent"] += len(block)
    except OSError:
        pass  # the server ended the connection
    reader.join()
    s.close()
    result.append(state)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def visit():
    """One page for a visitor: curl's total time in seconds."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "120",
                          f"http://{HOST}:{PORT}/torvaline"], capture_output=True, text=True).stdout.split()
    return (int(out[0]), float(out[1])) if len(out) == 2 else (0, 0.0)


def run(binary):
    server = Server(binary, "hpack-bomb")
    try:
        visit()
        time.sleep(1)
        before = cpu_seconds(server.pid)
        results = []
        bombs = [threading.Thread(target=bomb, args=(results,)) for _ in range(CONNECTIONS)]
        start = time.monotonic()
        for t in bombs:
            t.start()
        # The visitor fetches one page after another until the bombs are done
        # and the server has gone quiet (under 0.05 s of processor time in
        # the last second), for WATCH seconds at least.
        pages, failed = [], 0
        last_cpu, last_at = before, time.monotonic()
        busy_until = last_at
        while True:
            status, took = visit()
            if status == 200:
                pages.append(took)
            else:
                failed += 1
            now = time.monotonic()
            if now - last_at >= 1:
                cpu = cpu_seconds(server.pid)
                busy = cpu - last_cpu > 0.05 * (now - last_at)
                last_cpu, last_at = cpu, now
                if busy:
                    busy_until = now
                if not any(t.is_alive() for t in bombs) and not busy and now - start >= WATCH:
                    break
            time.sleep(0.05)
        for t in bombs:
            t.join()
        cpu = cpu_seconds(server.pid) - before
        sent = sum(r["sent"] for r in results)
        calm = sum(1 for r in results if r["goaway"] == 0xB)
        answers = sum(r["answers"] for r in results)
        pages.sort()
        median = pages[len(pages) // 2] * 1000 if pages else 0
        slowest = pages[-1] * 1000 if pages else 0
        print(f"  {CONNECTIONS} connections x {BLOCKS} blocks of {REFERENCES} references: {sent / 1e6:.1f} MB sent, "
              f"{answers} answers, {calm} connections ended by GOAWAY ENHANCE_YOUR_CALM; "
              f"server processor time {cpu:.2f} s, busy for {busy_until - start:.1f} s; "
              f"visitor: {len(pages)} pages (+{failed} failed), median {median:.1f} ms, slowest {slowest:.1f} ms",
              flush=True)
    finally:
        server.close()


def main():
    measure_each(sys.argv[1:], lambda binary, _: run(binary))


if __name__ == "__main__":
    main()
