"""bench/connection-flood's driver: the server's resident memory (VmRSS)
idle, under a flood of keep-alive connections, and after they have gone.

12,000 connections each ask once for the home page over HTTP/1.1 and stay
open; then all of them close at once and the memory is sampled 1, 5 and 10 s
later.

  connection_flood.py BINARY...      inside a private network namespace
"""

import asyncio
import os
import sys
import time

from harness import (HOST, PORT, Server, measure_each, parse_response, print_breakdown, request, request_bytes,
                     rss_after, set_descriptor_limit)

CONNECTIONS = int(os.environ.get("CONNECTIONS", "12000"))
OPENING_AT_ONCE = 500
# BREAKDOWN=1: then also trims the heap by hand and tells where the memory
# left is (needs gdb).
BREAKDOWN = os.environ.get("BREAKDOWN") == "1"
HOME = request_bytes("GET", "/torvaline", close=False)


async def keep_alive(opening, kept):
    """One connection that had its answer, kept open; None when it failed."""
    async with opening:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), 10)
        except (OSError, asyncio.TimeoutError):
            return
        writer.write(HOME)
        data = b""
        try:
            while (answer := parse_response(data)) is None:
                chunk = await asyncio.wait_for(reader.read(65536), 10)
                if not chunk:
                    break
                data += chunk
        except (OSError, asyncio.TimeoutError):
            answer = None
        kept.append(writer)
        if not answer or answer[0] != 200:
            writer.close()


async def flood(server):
    opening = asyncio.Semaphore(OPENING_AT_ONCE)
    kept, peak = [], [0.0]
    tasks = [asyncio.create_task(keep_alive(opening, kept)) for _ in range(CONNECTIONS)]
    while not all(t.done() for t in tasks):
        peak[0] = max(peak[0], server.rss_mib())
        await asyncio.sleep(0.1)
    await asyncio.sleep(1)
    open_ = [w for w in kept if not w.is_closing()]
    with_all = server.rss_mib()
    for w in kept:
        w.close()
    await asyncio.wait_for(asyncio.gather(*(w.wait_closed() for w in kept), return_exceptions=True), 30)
    return len(open_), with_all, max(peak[0], with_all)


def run(binary):
    # Far more descriptors than connections, for the server and for us (or
    # the hard limit that we have, when it cannot be raised).
    server = Server(binary, "connection-flood", nofile=65536)
    try:
        request("GET", "/torvaline")
        time.sleep(1)
        idle = server.rss_mib()
        opened, with_all, peak = asyncio.run(flood(server))
        closed_at = time.monotonic()
        after = rss_after(server, closed_at)
        print(f"  {server.descriptor_limit()} descriptors; RSS idle {idle:.1f} MiB; {opened}/{CONNECTIONS} connections answered and open "
              f"{with_all:.1f} MiB (peak {peak:.1f} MiB); after all closed: 1 s {after[0]:.1f} MiB, "
              f"5 s {after[1]:.1f} MiB, 10 s {after[2]:.1f} MiB", flush=True)
        if BREAKDOWN:
            print_breakdown(server)
    finally:
        server.close()


def main():
    set_descriptor_limit(65536)
    measure_each(sys.argv[1:], lambda binary, _: run(binary))


if __name__ == "__main__":
    main()
