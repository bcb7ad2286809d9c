"""bench/h2-header-blocks's driver: large h2c header blocks and fields,
each on a connection of its own, followed by GET /torvaline on the same
connection. Prints what each shape got and the lines the server wrote on
standard error meanwhile.

  h2_header_blocks.py BINARY...      inside a private network namespace
"""

import os
import socket
import sys

import hpack

from harness import HOST, PORT, Server, measure_each
from hpack_bomb import hpack_integer

HEADERS, GOAWAY, CONTINUATION, SETTINGS = 0x1, 0x7, 0x9, 0x4
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
ERRORS = {0x0: "NO_ERROR", 0x1: "PROTOCOL_ERROR", 0x9: "COMPRESSION_ERROR", 0xB: "ENHANCE_YOUR_CALM"}
REQUEST = [(":method", "GET"), (":scheme", "http"), (":authority", "localhost"), (":path", "/torvaline")]


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def raw(fields):
    """Literal fields without indexing or Huffman coding (section 6.2.2)."""
    out = b""
    for name, value in fields:
        out += b"\x00" + hpack_integer(0, 7, len(name)) + name.encode() + hpack_integer(0, 7, len(value)) + value.encode()
    return out


def huffman(fields):
    """Every string Huffman-coded, as Python's h2 sends them by default."""
    return hpack.Encoder().encode(fields, huffman=True)


def frames(block, size):
    """The block on stream 1 in HEADERS and CONTINUATION frames of `size`."""
    parts = [block[i:i + size] for i in range(0, len(block), size)] or [b""]
    out = b""
    for i, part in enumerate(parts):
        flags = (END_STREAM if i == 0 else 0) | (END_HEADERS if i == len(parts) - 1 else 0)
        out += frame(HEADERS if i == 0 else CONTINUATION, flags, 1, part)
    return out, len(parts)


def bulk(n, size):
    return [(f"x-bulk-{i}", "v" * size) for i in range(n)]


SHAPES = [
    ("GET /torvaline", REQUEST, raw, 16384),
    ("10 fields of 20,000 bytes, Huffman-coded (Python h2's way)", REQUEST + bulk(10, 20000), huffman, 16384),
    ("10 fields of 20,000 bytes", REQUEST + bulk(10, 20000), raw, 16384),
    ("52 fields of 20,000 bytes", REQUEST + bulk(52, 20000), raw, 16384),
    ("53 fields of 20,000 bytes", REQUEST + bulk(53, 20000), raw, 16384),
    ("10 fields of 20,000 bytes", REQUEST + bulk(10, 20000), raw, 1024),
    ("a value of 65,536 bytes", REQUEST + [("x-big", "v" * 65536)], raw, 16384),
    ("a value of 65,537 bytes", REQUEST + [("x-big", "v" * 65537)], raw, 16384),
    ("40,329 '~' Huffman-coded into 65,535 bytes", REQUEST + [("x-big", "~" * 40329)], huffman, 16384),
    ("40,330 '~' Huffman-coded into 65,537 bytes", REQUEST + [("x-big", "~" * 40330)], huffman, 16384),
]


def status_of(decoder, payload):
    return dict(decoder.decode(payload)).get(":status", "?")


def attempt(block, size):
    """What the block got: the answers on streams 1 and 3, or the GOAWAY."""
    s = socket.create_connection((HOST, PORT), 10)
    sent, count = frames(block, size)
    get = frame(HEADERS, END_STREAM | END_HEADERS, 3, raw(REQUEST))
    try:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0) + sent + get)
    except OSError:
        pass
    decoder = hpack.Decoder()
    decoder.max_header_list_size = 1 << 30
    data, answers, goaway = b"", {}, None
    try:
        while 3 not in answers and goaway is None:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
                length, kind = int.from_bytes(data[:3], "big"), data[3]
                stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
                payload, data = data[9:9 + length], data[9 + length:]
                if kind == HEADERS:
                    answers[stream] = status_of(decoder, payload)
                elif kind == GOAWAY:
                    goaway = int.from_bytes(payload[4:8], "big")
    except OSError:
        pass
    s.close()
    if goaway is not None:
        return count, f"GOAWAY {ERRORS.get(goaway, hex(goaway))}" + (f" after {answers}" if answers else "")
    if 3 in answers:
        return count, f"{answers.get(1, 'nothing')}, then {answers[3]} on the same connection"
    return count, "closed without GOAWAY" + (f" after {answers}" if answers else "")


def run(binary):
    server = Server(binary, "h2-header-blocks")
    log = os.path.join(server.work, "server.log")
    try:
        for name, fields, encode, size in SHAPES:
            block = encode(fields)
            # As SETTINGS_MAX_HEADER_LIST_SIZE counts (RFC 9113, section 6.5.2).
            decoded = sum(len(n) + len(v) + 32 for n, v in fields)
            before = os.path.getsize(log)
            count, got = attempt(block, size)
            with open(log, "rb") as f:
                f.seek(before)
                lines = f.read().decode(errors="replace").splitlines()
            said = "; ".join(lines) if lines else "nothing on standard error"
            print(f"  {name} ({decoded:,} decoded), {len(block):,} bytes in {count} frames of {size:,}: {got}; {said}",
                  flush=True)
    finally:
        server.close()


def main():
    measure_each(sys.argv[1:], lambda binary, _: run(binary))


if __name__ == "__main__":
    main()
