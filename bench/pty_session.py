#!/usr/bin/env python3
"""Interactive sessions: keystroke-to-echo latency and bulk output of `qm sbx ssh`.

Latency: the fake platform's PTY sessions in echo mode send every data frame straight
back. One byte at a time is written to the pseudo-terminal that `qm sbx ssh` runs in, and
the time until the same byte comes back out of that terminal is taken. Beside it, in the
same run, a bare WebSocket client (a raw socket, a fixed masked frame, a blocking read of
the reply) reaches the same peer through the same port and endpoint: the difference of the
two is what qm and one pseudo-terminal hop add. The two are measured in alternating blocks
so that a change in the machine's load touches both alike.

Bulk: the session runs `cat FILE` of a file of SIZE bytes under the fake's real
pseudo-terminal; qm writes it to /dev/null (its standard input stays a terminal). qm's own
user+system CPU time and peak resident memory come from wait4. Beside it, the bare client
reads the same output from a session of its own, for the peer's side of the cost.

    bench/pty_session.py [--keys 1000] [--mb 100]
    QM_BIN=build-rel/qm bench/pty_session.py  (default build-bench/qm, build-rel/qm, build/qm)
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import platform
import pty
import resource
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOKEN = "bench-token"

# The fake platform in a process of its own, so that its threads never share an
# interpreter lock with the measuring side.
FAKE = r"""
import signal, sys
sys.path.insert(0, sys.argv[1])
from fake.platform import FakePlatform
p = FakePlatform().start()
p.pty.mode = sys.argv[2]
p.sandboxes.add("box1", name="web")
print(p.url, flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
p.stop()
"""


class Fake:
    def __init__(self, mode: str):
        self.proc = subprocess.Popen([sys.executable, "-c", FAKE, str(ROOT / "tests"), mode],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().strip()
        if not self.url:
            raise SystemExit("the fake platform did not start")
        self.host, port = self.url.removeprefix("http://").split(":")
        self.port = int(port)

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)


def qm_env(url: str, home: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLMARSH_", "QM_"))}
    env.update({"HOME": home, "QUILLMARSH_API_URL": url, "QUILLMARSH_CLOUD_URL": url,
                "QUILLMARSH_SANDBOX_PROXY_URL": url, "QUILLMARSH_PAT": TOKEN,
                "QUILLMARSH_ORGANIZATION_ID": "org-bench", "QUILLMARSH_PROJECT_ID": "proj-bench",
                "TERM": "xterm-256color"})
    return env


def start_qm(qm: str, url: str, home: str, args: list[str], stdout: int | None = None):
    """qm sbx ssh in a pseudo-terminal of its own; (process, master)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))

    def controlling_tty() -> None:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([qm, "sbx", "ssh", "web", *args], stdin=slave,
                            stdout=slave if stdout is None else stdout, stderr=slave,
                            env=qm_env(url, home), preexec_fn=controlling_tty, close_fds=True)
    os.close(slave)
    return proc, master


class DirectClient:
    """A bare WebSocket client of one PTY session: no library, no terminal."""

    def __init__(self, fake: Fake, command: str, args: list[str] | None = None):
        body = {"command": command, "rows": 24, "cols": 80, "env": {}}
        if args:
            body["args"] = args
        req = urllib.request.Request(f"{fake.url}/api/v1/pty", data=json.dumps(body).encode(),
                                     method="POST", headers={
                                         "Authorization": f"Bearer {TOKEN}", "Host": "web.local",
                                         "Content-Type": "application/json"})
        created = json.load(urllib.request.urlopen(req, timeout=10))
        sid, token = created["session_id"], created["token"]
        self.sock = socket.create_connection((fake.host, fake.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall((f"GET /api/v1/pty/{sid}/ws?token={token} HTTP/1.1\r\n"
                           f"Host: web.local\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           f"Sec-WebSocket-Version: 13\r\nX-PTY-Token: {token}\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit(f"upgrade refused: {head[:80]!r}")
        self.send(b"\x02")

    def _recv(self) -> bytes:
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError
        return data

    def send(self, payload: bytes) -> None:
        # Client frames are masked; a zero mask leaves the payload as it is.
        assert len(payload) < 126
        self.sock.sendall(bytes([0x82, 0x80 | len(payload)]) + b"\0\0\0\0" + payload)

    def frame(self) -> tuple[int, bytes]:
        while True:
            if len(self.buf) >= 2:
                size = self.buf[1] & 0x7F
                at = 2
                if size == 126:
                    at = 4
                elif size == 127:
                    at = 10
                if len(self.buf) >= at:
                    if at > 2:
                        size = int.from_bytes(self.buf[2:at], "big")
                    if len(self.buf) >= at + size:
                        opcode = self.buf[0] & 0x0F
                        payload = self.buf[at:at + size]
                        self.buf = self.buf[at + size:]
                        return opcode, payload
            self.buf += self._recv()

    def close(self) -> None:
        self.sock.close()


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(p / 100 * (len(ordered) - 1)))]


def keystrokes_through_qm(master: int, count: int) -> list[float]:
    times = []
    for i in range(count):
        key = bytes([0x61 + i % 26])
        seen = b""
        t0 = time.perf_counter_ns()
        os.write(master, key)
        while key not in seen:
            seen += os.read(master, 4096)
        times.append((time.perf_counter_ns() - t0) / 1e3)
    return times


def keystrokes_direct(client: DirectClient, count: int) -> list[float]:
    times = []
    for i in range(count):
        key = bytes([0x61 + i % 26])
        t0 = time.perf_counter_ns()
        client.send(b"\x00" + key)
        while True:
            opcode, payload = client.frame()
            if opcode == 2 and payload == b"\x00" + key:
                break
        times.append((time.perf_counter_ns() - t0) / 1e3)
    return times


def start_pty_cat():
    """cat in a raw pseudo-terminal: the terminal hop that qm's path has and the bare
    client's has not, measured alone."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(["sh", "-c", "stty raw -echo; echo ready; exec cat"], stdin=slave,
                            stdout=slave, stderr=slave, start_new_session=True, close_fds=True)
    os.close(slave)
    seen = b""
    while b"ready" not in seen:
        seen += os.read(master, 4096)
    return proc, master


def latency(qm: str, keys: int, blocks: int) -> None:
    fake = Fake("echo")
    home = tempfile.mkdtemp(prefix="qm-bench-")
    proc, master = start_qm(qm, fake.url, home, [])
    direct = DirectClient(fake, "/bin/sh")
    cat, cat_master = start_pty_cat()
    try:
        # Warm-up: the session is up once the first echo is back.
        keystrokes_through_qm(master, 50)
        keystrokes_direct(direct, 50)
        keystrokes_through_qm(cat_master, 50)
        via_qm: list[float] = []
        bare: list[float] = []
        hop: list[float] = []
        per_block = max(1, keys // blocks)
        for _ in range(blocks):
            via_qm += keystrokes_through_qm(master, per_block)
            bare += keystrokes_direct(direct, per_block)
            hop += keystrokes_through_qm(cat_master, per_block)
    finally:
        direct.close()
        for p, m in ((proc, master), (cat, cat_master)):
            p.terminate()
            p.wait(10)
            os.close(m)
        fake.close()
    print(f"keystroke to echo, {len(via_qm)} keys each (microseconds):")
    print(f"  {'':<30} {'median':>8} {'p99':>8}")
    for name, values in (("qm sbx ssh", via_qm), ("bare client, same peer", bare),
                         ("pseudo-terminal and cat alone", hop)):
        print(f"  {name:<30} {statistics.median(values):8.0f} {percentile(values, 99):8.0f}")
    added = statistics.median(via_qm) - statistics.median(bare)
    ratio = statistics.median(via_qm) / statistics.median(bare)
    print(f"  qm adds at the median: {added:.0f} us (ratio {ratio:.2f})")


def wait_rusage(pid: int) -> tuple[int, resource.struct_rusage]:
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage


def bulk(qm: str, megabytes: int) -> None:
    fake = Fake("shell")
    home = tempfile.mkdtemp(prefix="qm-bench-")
    data = Path(home) / "bulk.txt"
    line = b"x" * 99 + b"\n"
    size = megabytes * 1_000_000
    with open(data, "wb") as f:
        for _ in range(size // len(line)):
            f.write(line)
    lines = size // len(line)
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        t0 = time.monotonic()
        proc, master = start_qm(qm, fake.url, home, ["--shell", "/bin/cat", "--shell-arg", str(data)],
                                stdout=devnull)
        status, usage = wait_rusage(proc.pid)
        proc.returncode = status
        wall = time.monotonic() - t0
        os.close(master)
        os.close(devnull)

        before = resource.getrusage(resource.RUSAGE_SELF)
        t1 = time.monotonic()
        direct = DirectClient(fake, "/bin/cat", [str(data)])
        received = 0
        while True:
            opcode, payload = direct.frame()
            if opcode == 2 and payload[:1] == b"\x00":
                received += len(payload) - 1
            elif opcode == 2 and payload[:1] == b"\x03" or opcode == 8:
                break
        direct.close()
        direct_wall = time.monotonic() - t1
        after = resource.getrusage(resource.RUSAGE_SELF)
    finally:
        fake.close()
        data.unlink()
    cpu = usage.ru_utime + usage.ru_stime
    direct_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(f"bulk output: cat of {size / 1e6:.0f} MB ({size + lines} bytes with the remote "
          f"terminal's CR before each LF; the bare client received {received})")
    print(f"  qm sbx ssh > /dev/null: exit {status}, CPU {cpu:.2f} s (user {usage.ru_utime:.2f}, "
          f"system {usage.ru_stime:.2f}), peak memory {usage.ru_maxrss / 1024:.1f} MiB, "
          f"wall {wall:.1f} s")
    print(f"  bare client (Python):   CPU {direct_cpu:.2f} s, wall {direct_wall:.1f} s "
          f"(CPU ratio qm / bare {cpu / direct_cpu:.2f})")


def machine() -> None:
    model = "?"
    try:
        for text in Path("/proc/cpuinfo").read_text().splitlines():
            if text.startswith("model name"):
                model = text.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    print(f"machine: {model}, {os.cpu_count()} CPUs, Linux {platform.release()}, "
          f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--keys", type=int, default=1000)
    ap.add_argument("--blocks", type=int, default=10)
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--skip-bulk", action="store_true")
    ap.add_argument("--skip-latency", action="store_true")
    opts = ap.parse_args()
    qm = os.environ.get("QM_BIN") or next(
        (str(p) for p in (ROOT / "build-bench" / "qm", ROOT / "build-rel" / "qm") if p.exists()),
        str(ROOT / "build" / "qm"))
    if not os.access(qm, os.X_OK):
        raise SystemExit(f"qm not found at {qm}; build it first or set QM_BIN")
    machine()
    if not opts.skip_latency:
        latency(qm, opts.keys, opts.blocks)
    if not opts.skip_bulk:
        bulk(qm, opts.mb)


if __name__ == "__main__":
    main()
