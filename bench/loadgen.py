#!/usr/bin/env python3
"""Load generator for bench/load: every request on its own HTTP/1.1
connection to 127.0.0.1:8080, reads and new lines against one subgraph.

  loadgen.py seed NAME LINES             create NAME and add lines up to LINES
  loadgen.py open READS WRITES SECONDS   paced (open loop) load
  loadgen.py closed READERS WRITERS SECONDS
  loadgen.py stored DBFILE ACKFILE       check that acknowledged lines are stored

open and closed print one line of figures and append the ids of every line
acknowledged with a 302 to the file named by $ACKED (when set).
"""

import asyncio
import multiprocessing
import os
import random
import re
import sqlite3
import sys
import time

HOST, PORT = "127.0.0.1", 8080
NAME = os.environ.get("SUBGRAPH", "bench")
BASE = "/torvaline/g/" + NAME
PROCESSES = int(os.environ.get("PROCESSES", "4"))
REQUEST_TIMEOUT = 30.0


async def request(method, target, body=b""):
    """(status, location) of one request on a connection of its own; status 0
    when the connection failed."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), REQUEST_TIMEOUT)
    except Exception:
        return 0, None
    try:
        head = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        if method == "POST":
            head += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
        writer.write(head.encode() + b"\r\n" + body)
        data = await asyncio.wait_for(reader.read(), REQUEST_TIMEOUT)
    except Exception:
        return 0, None
    finally:
        writer.close()
    match = re.match(rb"HTTP/1\.1 (\d{3})", data)
    if not match:
        return 0, None
    status = int(match.group(1))
    location = re.search(rb"\r\n[Ll]ocation: ([^\r]*)", data)
    return status, location.group(1).decode() if location else None


def line_ids(db_file=None):
    ids = os.environ.get("LINE_IDS", "")
    return [int(i) for i in ids.split(",") if i]


def read_target(ids, rng):
    kind = rng.randrange(3)
    if kind == 0:
        return BASE
    if kind == 1:
        return BASE + "/read"
    return f"{BASE}/walk?line={rng.choice(ids)}"


def write_body(ids, rng, n):
    return f"src={rng.choice(ids)}&txt=load+line+{n}&color=%233a7bd5".encode()


def acked_id(location):
    match = re.search(r"walk\?line=(\d+)$", location or "")
    return int(match.group(1)) if match else None


async def one(kind, ids, rng, n, results, scheduled):
    if kind == "r":
        status, location = await request("GET", read_target(ids, rng))
    else:
        status, location = await request("POST", BASE + "/write-submit", write_body(ids, rng, n))
    results.append((kind, status, time.monotonic() - scheduled, acked_id(location) if kind == "w" else None))


async def open_loop(rate_r, rate_w, seconds, seed, start_at):
    rng = random.Random(seed)
    ids = line_ids()
    results, tasks = [], []
    schedule = []
    for kind, rate in (("r", rate_r), ("w", rate_w)):
        if rate > 0:
            # Evenly paced, each worker shifted by a random phase.
            phase = rng.random() / rate
            schedule += [(phase + i / rate, kind) for i in range(int(rate * seconds))]
    schedule.sort()
    await asyncio.sleep(max(0.0, start_at - time.time()))
    t0 = time.monotonic()
    for n, (offset, kind) in enumerate(schedule):
        delay = t0 + offset - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(one(kind, ids, rng, seed * 1000000 + n, results, t0 + offset)))
    await asyncio.gather(*tasks)
    return results


async def closed_loop(readers, writers, seconds, seed, start_at):
    rng = random.Random(seed)
    ids = line_ids()
    results = []
    await asyncio.sleep(max(0.0, start_at - time.time()))
    end = time.monotonic() + seconds
    counter = [0]

    async def client(kind):
        while time.monotonic() < end:
            counter[0] += 1
            await one(kind, ids, rng, seed * 1000000 + counter[0], results, time.monotonic())

    await asyncio.gather(*[client("r") for _ in range(readers)], *[client("w") for _ in range(writers)])
    return results


def worker(args):
    mode, a, b, seconds, seed, start_at = args
    loop = open_loop if mode == "open" else closed_loop
    return asyncio.run(loop(a, b, seconds, seed, start_at))


def split(total, parts, index):
    return total // parts + (1 if index < total % parts else 0)


def run(mode, a, b, seconds):
    start_at = time.time() + 0.5
    if mode == "open":
        jobs = [(mode, a / PROCESSES, b / PROCESSES, seconds, i + 1, start_at) for i in range(PROCESSES)]
    else:
        jobs = [(mode, split(int(a), PROCESSES, i), split(int(b), PROCESSES, i), seconds, i + 1, start_at)
                for i in range(PROCESSES)]
    with multiprocessing.Pool(PROCESSES) as pool:
        results = [r for part in pool.map(worker, jobs) for r in part]
    report(mode, a, b, seconds, results)


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))]


def report(mode, a, b, seconds, results):
    def share(kind, status):
        n = sum(1 for r in results if r[0] == kind)
        bad = sum(1 for r in results if r[0] == kind and r[1] == status)
        return n, bad, (100.0 * bad / n if n else 0.0)

    reads, r500, r500p = share("r", 500)
    writes, w500, w500p = share("w", 500)
    failed = sum(1 for r in results if r[1] == 0)
    other = sum(1 for r in results if r[1] not in (0, 200, 302, 500))
    latencies = [r[2] * 1000 for r in results if r[0] == "r" and r[1] in (200, 302)]
    acked = [r[3] for r in results if r[0] == "w" and r[1] == 302 and r[3] is not None]
    label = (f"open {a:g} reads/s + {b:g} writes/s" if mode == "open" else f"closed {a:g} readers + {b:g} writers")
    print(f"{label:<38} reads {reads:6d} 500: {r500p:6.2f}%  writes {writes:6d} 500: {w500p:6.2f}%  "
          f"read p50 {percentile(latencies, 50):7.1f} ms p99 {percentile(latencies, 99):7.1f} ms  "
          f"writes acked {len(acked) / seconds:6.1f}/s  failed connections {failed}  other statuses {other}",
          flush=True)
    ack_file = os.environ.get("ACKED")
    if ack_file:
        with open(ack_file, "a") as out:
            out.writelines(f"{i}\n" for i in acked)


def seed(name, lines):
    async def go():
        status, _ = await request("GET", BASE)
        if status != 200:
            sys.exit(f"subgraph page answered {status}")
        db = sqlite3.connect("torvaline.db")
        ids = [r[0] for r in db.execute(
            "SELECT lines.iden FROM lines JOIN domains ON domains.iden=domain_iden WHERE name=?", (name,))]
        rng = random.Random(7)
        while len(ids) < lines:
            status, location = await request("POST", BASE + "/write-submit",
                                             write_body(ids, rng, len(ids)))
            if status != 302:
                sys.exit(f"seeding answered {status}")
            ids.append(acked_id(location))
        print(",".join(map(str, ids)))

    asyncio.run(go())


def stored(db_file, ack_file):
    with open(ack_file) as f:
        acked = {int(line) for line in f if line.strip()}
    db = sqlite3.connect(db_file)
    have = {r[0] for r in db.execute("SELECT iden FROM lines")}
    integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
    missing = len(acked - have)
    print(f"acknowledged lines {len(acked)}, missing from the file {missing}, integrity_check {integrity}")
    return missing == 0 and integrity == "ok"


def main():
    mode = sys.argv[1]
    if mode == "seed":
        seed(sys.argv[2], int(sys.argv[3]))
    elif mode in ("open", "closed"):
        run(mode, float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
    elif mode == "stored":
        sys.exit(0 if stored(sys.argv[2], sys.argv[3]) else 1)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
