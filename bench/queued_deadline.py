"""bench/queued-deadline's driver: how long new lines wait for an answer
when another process holds the database's write lock for 12 s and they all
come at once on one h2c connection.

h2load sends the requests and logs, for each, its status and when its
answer ended; answers are grouped by status and by when they came.

  queued_deadline.py BINARY...      inside a private network namespace
"""

import os
import subprocess
import sys
import time

from harness import HOST, PORT, Server, measure_each, visit

NAME = "queue"
REQUESTS = 24
HOLD_SECONDS = 12
RUNS = int(os.environ.get("RUNS", "1"))

# Holds the write lock from another process until it has slept.
HOLDER = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
db.execute("ROLLBACK")
"""


def groups(answers):
    """Consecutive answers of the same status within half a second of each
    other, as "COUNTxSTATUS at SECONDS s"."""
    out = []
    for t, status in sorted(answers):
        if out and out[-1][1] == status and t - out[-1][3] < 0.5:
            out[-1][0] += 1
            out[-1][3] = t
        else:
            out.append([1, status, t, t])
    return ", ".join(f"{n}x{status} at {first:.1f}" + (f"-{last:.1f}" if last - first >= 0.05 else "") + " s"
                     for n, status, first, last in out)


def run(binary, n):
    server = Server(binary, "queued-deadline")
    holder = None
    try:
        src = visit(NAME)
        form = os.path.join(server.work, "form")
        with open(form, "w") as f:
            f.write(f"src={src}&txt=queued+line&color=%233a7bd5")
        log = os.path.join(server.work, "h2load.log")
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, server.db, str(HOLD_SECONDS)],
                                  stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "held":
            raise RuntimeError("could not take the write lock")
        held_at = time.time()
        try:
            subprocess.run(["h2load", f"-n{REQUESTS}", "-c1", f"-m{REQUESTS}", "-d", form, "--log-file", log,
                            "-H", "content-type: application/x-www-form-urlencoded",
                            f"http://{HOST}:{PORT}/torvaline/g/{NAME}/write-submit"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=HOLD_SECONDS + 60)
        except subprocess.TimeoutExpired:
            pass  # what it logged counts; the rest is unanswered
        answers = []
        with open(log, "a+") as f:
            f.seek(0)
            for row in f:
                start_us, status, took_us = (int(x) for x in row.split()[:3])
                answers.append(((start_us + took_us) / 1e6 - held_at, status))
        count = {s: sum(1 for _, st in answers if st == s) for s in (500, 302)}
        other = len(answers) - count[500] - count[302]
        slowest = max((t for t, _ in answers), default=float("nan"))
        print(f"  run {n}: {REQUESTS} new lines at once on one h2c connection, write lock held "
              f"{HOLD_SECONDS} s: 500 {count[500]}, 302 {count[302]}, other {other}, "
              f"unanswered {REQUESTS - len(answers)}; slowest {slowest:.1f} s after the lock was taken", flush=True)
        print(f"         answers: {groups(answers)}", flush=True)
    finally:
        if holder:
            holder.kill()
            holder.wait()
        server.close()


def main():
    measure_each(sys.argv[1:], run, RUNS)


if __name__ == "__main__":
    main()
