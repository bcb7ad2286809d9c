"""What bench/clean-stop, bench/eviction, bench/queued-deadline and
bench/connection-flood share: a fresh work directory with torvaline.db made
from db/schema.sql, the server binary started there, and plain HTTP/1.1
requests to 127.0.0.1:8080. Run inside a private network namespace."""

import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST, PORT = "127.0.0.1", 8080


def set_descriptor_limit(n):
    """This process's descriptor limit, soft and hard, to n; to the hard
    limit when n is above it and it cannot be raised (no CAP_SYS_RESOURCE)."""
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Server:
    """The binary running in a new work directory of its own under /tmp.
    nofile: its descriptor limit, soft and hard alike, as set_descriptor_limit
    does (None: the one this process has). static_files: {name: size} of
    files made for this run beside the repository's static files, in a
    static/ directory of its own (None: static/ is the repository's).
    cpus: how many processors it may run on (the first ones; None: all)."""

    def __init__(self, binary, tag, nofile=None, static_files=None, cpus=None):
        self.work = tempfile.mkdtemp(prefix=f"torvaline-{tag}-", dir="/tmp")
        with open(os.path.join(ROOT, "db", "schema.sql")) as schema:
            subprocess.run(["sqlite3", self.db], stdin=schema, stdout=subprocess.DEVNULL, check=True)
        if static_files is None:
            os.symlink(os.path.join(ROOT, "static"), os.path.join(self.work, "static"))
        else:
            static = os.path.join(self.work, "static")
            os.mkdir(static)
            for name in os.listdir(os.path.join(ROOT, "static")):
                os.symlink(os.path.join(ROOT, "static", name), os.path.join(static, name))
            for name, size in static_files.items():
                with open(os.path.join(static, name), "wb") as f:
                    for _ in range(0, size, 1 << 20):
                        f.write(os.urandom(min(1 << 20, size - f.tell())))
        self.log = open(os.path.join(self.work, "server.log"), "wb")

        def limits():
            if nofile:
                set_descriptor_limit(nofile)
            if cpus:
                os.sched_setaffinity(0, range(cpus))

        self.process = subprocess.Popen([binary], cwd=self.work, stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=limits if nofile or cpus else None)
        self.pid = self.process.pid
        for _ in range(100):
            try:
                socket.create_connection((HOST, PORT), 1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.1)
        self.close()
        raise RuntimeError(f"{binary} does not listen on port {PORT}")

    @property
    def db(self):
        return os.path.join(self.work, "torvaline.db")

    def descriptor_limit(self):
        with open(f"/proc/{self.pid}/limits") as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return 0

    def rss_mib(self, field="VmRSS"):
        """Resident memory (MiB) now; with field="VmHWM", its peak so far."""
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def cpu_seconds(self):
        """Processor time the server has used so far (utime + stime)."""
        with open(f"/proc/{self.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def output(self):
        """What the server has written on standard output and standard error
        (block-buffered: whole only once it has ended)."""
        self.log.flush()
        with open(os.path.join(self.work, "server.log"), "rb") as log:
            return log.read().decode("utf-8", "replace")

    def terminate(self, timeout=20):
        """SIGTERM, then waits for the process to end: (seconds taken, how it
        ended)."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return time.monotonic() - start, f"still running {timeout} s after SIGTERM, killed"
        ended = f"ended by signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
        return time.monotonic() - start, ended

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


def parse_response(data):
    """(status, head, body) of the whole answer at the start of data; None
    while it is incomplete."""
    if b"\r\n\r\n" not in data:
        return None
    head, body = data.split(b"\r\n\r\n", 1)
    head = head.decode("latin-1")
    length = re.search(r"\r\ncontent-length: *(\d+)", head, re.I)
    if len(body) < (int(length.group(1)) if length else 0):
        return None
    return int(head.split(" ", 2)[1]), head, body


def read_response(sock):
    """(status, head, body) of one answer read from sock; status 0 when the
    connection ended or failed before the whole answer came."""
    data = b""
    try:
        while (answer := parse_response(data)) is None:
            chunk = sock.recv(65536)
            if not chunk:
                return 0, "", b""
            data += chunk
    except OSError:
        return 0, "", b""
    return answer


def split_frames(data):
    """The whole HTTP/2 frames at the start of data, each (kind, flags,
    stream, payload), and the bytes after them."""
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
        frames.append((data[3], data[4], stream, data[9:9 + length]))
        data = data[9 + length:]
    return frames, data


def request_bytes(method, target, body=b"", close=True):
    head = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n"
    if close:
        head += "Connection: close\r\n"
    if method == "POST":
        head += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def request(method, target, body=b"", timeout=30):
    """(status, head) of one request on a connection of its own; raises
    OSError when the server cannot be reached."""
    with socket.create_connection((HOST, PORT), timeout) as s:
        s.sendall(request_bytes(method, target, body))
        status, head, _ = read_response(s)
        return status, head


def location_line(head):
    """The line id at the end of a Location field ("...line=<id>")."""
    match = re.search(r"\r\nlocation: *[^\r]*line=(\d+)(?:\r|$)", head, re.I)
    return int(match.group(1)) if match else None


def visit(name):
    """Creates the subgraph (seeded on the first visit); returns one of its
    line ids."""
    status, _ = request("GET", f"/torvaline/g/{name}")
    if status != 200:
        raise RuntimeError(f"/torvaline/g/{name} answered {status}")
    status, head = request("GET", f"/torvaline/g/{name}/walk")
    line = location_line(head)
    if line is None:
        raise RuntimeError(f"/torvaline/g/{name}/walk answered {status} without a line")
    return line


def write_body(src, n):
    return f"src={src}&txt=bench+line+{n}&color=%233a7bd5".encode()


def measure_each(binaries, run, runs=1, first=None):
    """Each binary in turn, so that an old and a new one print side by
    side: its name, then first(binary) when given, then run(binary, n) for
    n = 1 .. runs."""
    for binary in binaries:
        print(binary, flush=True)
        if first:
            first(binary)
        for n in range(1, runs + 1):
            run(binary, n)


def memory_breakdown(pid):
    """Where a server's resident memory is, after malloc_trim(0) called in
    it by hand (through gdb): {part: MiB}, with SQLite's own allocations as
    sqlite3_memory_used() reports them. Anonymous mappings of 8 MiB are
    thread stacks; those aligned on 64 MiB are malloc's arenas of the
    threads."""
    # Each value printed under a label of its own: gdb numbers its values
    # ($1, $2) in the order they come, so one command that fails would shift
    # the next one's number.
    gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                          "-ex", 'printf "trimmed %d\\n", (int) malloc_trim(0)',
                          "-ex", 'printf "sqlite %lld\\n", (long long) sqlite3_memory_used()'],
                         capture_output=True, text=True, timeout=120)
    sqlite = re.findall(r"^sqlite (-?\d+)$", gdb.stdout, re.M)
    trimmed = re.findall(r"^trimmed (-?\d+)$", gdb.stdout, re.M)
    errors = [line for line in gdb.stderr.splitlines() if "warning" not in line.lower() and line.strip()]
    parts = {"heap of the main thread": 0, "arenas of the other threads": 0, "thread stacks": 0,
             "other anonymous": 0, "files (binary, libraries)": 0}
    with open(f"/proc/{pid}/smaps") as smaps:
        start = end = 0
        name = ""
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                start, end = (int(x, 16) for x in fields[0].split("-"))
                name = fields[5] if len(fields) > 5 else ""
            elif fields[0] == "Rss:":
                kib = int(fields[1])
                if name == "[heap]":
                    part = "heap of the main thread"
                elif name.startswith("/"):
                    part = "files (binary, libraries)"
                elif end - start == 8 << 20:
                    part = "thread stacks"
                elif start % (64 << 20) == 0:
                    part = "arenas of the other threads"
                else:
                    part = "other anonymous"
                parts[part] += kib / 1024
    total = sum(parts.values())
    parts["(of which SQLite's own allocations)"] = int(sqlite[0]) / (1 << 20) if sqlite else None
    parts["total"] = total
    if not trimmed or not sqlite:
        what = "trim the heap" if not trimmed else "ask SQLite"
        parts[f"(gdb could not {what}: {errors[-1] if errors else 'no output'})"] = None
    return parts


def rss_after(server, since, seconds=(1, 5, 10)):
    """The server's resident memory (MiB) each of `seconds` after `since`, a
    time.monotonic() reading."""
    out = []
    for at in seconds:
        time.sleep(max(0.0, since + at - time.monotonic()))
        out.append(server.rss_mib())
    return out


def print_breakdown(server):
    """Trims the server's heap by hand and prints where its memory is."""
    parts = memory_breakdown(server.pid)
    shown = [k if k.startswith("(gdb") else f"{k} {'unknown' if v is None else f'{v:.1f} MiB'}"
             for k, v in parts.items()]
    print("    after malloc_trim(0) by hand: " + "; ".join(shown), flush=True)
