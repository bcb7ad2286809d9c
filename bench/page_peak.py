"""bench/page-peak's driver: the server's resident memory (VmRSS) after a
peak of ordinary work, large pages sent to many clients at once.

A line of the subgraph "peak" gets SUCCESSORS successors, so that its walk
page is about 2.9 MB; CLIENTS clients then fetch it one request after
another for SECONDS, over HTTP/1.1 keep-alive (wrk) and, on a fresh server,
over h2c (h2load, one stream at a time per connection). The memory is
sampled idle, at the end of the load, and 1, 5 and 10 s after it.

  page_peak.py BINARY...      inside a private network namespace
"""

import os
import sqlite3
import subprocess
import sys
import time

from harness import HOST, PORT, Server, measure_each, print_breakdown, request, rss_after, visit

SUCCESSORS = int(os.environ.get("SUCCESSORS", "5000"))
CLIENTS = int(os.environ.get("CLIENTS", "64"))
SECONDS = int(os.environ.get("SECONDS", "5"))
# BREAKDOWN=1: then also trims the heap by hand and tells where the memory
# left is (needs gdb).
BREAKDOWN = os.environ.get("BREAKDOWN") == "1"


def seed(server):
    """The walk page of a line with SUCCESSORS successors; its size."""
    line = visit("peak")
    db = sqlite3.connect(server.db, timeout=30)
    with db:
        (domain,) = db.execute("SELECT iden FROM domains WHERE name = 'peak'").fetchone()
        # 120 characters, as many as a line written through the server may
        # have, most of them escaped in the page.
        text = ("&<\"> &" * 20)[:116]
        for n in range(SUCCESSORS):
            cur = db.execute("INSERT INTO lines (domain_iden, txt, color) VALUES (?, ?, '3a7bd5')",
                             (domain, f"{n:04} {text}"[:120]))
            db.execute("INSERT INTO arrows (domain_iden, src, dst) VALUES (?, ?, ?)", (domain, line, cur.lastrowid))
    db.close()
    path = f"/torvaline/g/peak/walk?line={line}"
    size = int(subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", f"http://{HOST}:{PORT}{path}"],
                              capture_output=True, text=True, check=True).stdout)
    return path, size


def load(protocol, url):
    if protocol == "http/1.1":
        command = ["wrk", f"-t{min(CLIENTS, 4)}", f"-c{CLIENTS}", f"-d{SECONDS}s", url]
    else:
        command = ["h2load", f"-c{CLIENTS}", "-m1", f"-D{SECONDS}", url]
    out = subprocess.run(command, capture_output=True, text=True, timeout=SECONDS + 60).stdout
    for line in out.splitlines():
        if "Requests/sec" in line or line.startswith("finished in") or line.startswith("requests:"):
            return " ".join(line.split())
    return "no figure from " + command[0]


def run(binary, protocol):
    server = Server(binary, "page-peak")
    try:
        request("GET", "/torvaline")
        path, size = seed(server)
        time.sleep(1)
        idle = server.rss_mib()
        done = load(protocol, f"http://{HOST}:{PORT}{path}")
        ended = time.monotonic()
        at_end = server.rss_mib()
        after = rss_after(server, ended)
        print(f"  {protocol}, {size:,} bytes a page: RSS idle {idle:.1f} MiB; at the end of the load {at_end:.1f} MiB; "
              f"after: 1 s {after[0]:.1f} MiB, 5 s {after[1]:.1f} MiB, 10 s {after[2]:.1f} MiB ({done})", flush=True)
        if BREAKDOWN:
            print_breakdown(server)
    finally:
        server.close()


def main():
    measure_each(sys.argv[1:], lambda binary, _: [run(binary, p) for p in ("http/1.1", "h2c")])


if __name__ == "__main__":
    main()
