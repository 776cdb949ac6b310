#!/usr/bin/env python3
"""Peak memory and time of qm's list and describe commands against replies of a given size.

    reply_memory.py [--qm PATH] [--mib N] [--kinds tiny,deep,strings,numbers] [--only WORDS]
                    [--key K] [--cap-gb G]

The qm measured is `--qm`, else $QM_BIN, else the first of build-bench/qm, build-rel/qm and
build/qm that exists. A small server on loopback answers every request with the same body: a
reply of about N MiB (default 120, under the 128 MiB limit on a body read whole) made of tiny
objects (`{"a":{}}`), of objects nested to the depth limit, of long strings, or of bare
numbers (`1`), spread over every member name a list reply uses (or all under the one
`--key`). Each command runs once, measured with wait4(2): exit status, wall time, peak
resident memory. `--cap-gb` sets an address-space limit on qm (default 6), so a command that
would take the machine's memory fails instead.
"""

from __future__ import annotations

import argparse
import http.server
import os
import resource
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
LIST_KEYS = ["sandboxes", "items", "snapshots", "images", "templates", "file_systems",
             "fileSystems", "filesystems", "secrets", "data", "processes", "ports", "sessions",
             "repos", "refs", "applications", "keys", "mounts"]

COMMANDS = [
    ["sbx", "ls"], ["sbx", "ls", "--archived"], ["sbx", "describe", "box1"],
    ["sbx", "ps", "box1"], ["sbx", "checkpoint", "ls"], ["sbx", "port", "ls", "box1"],
    ["sbx", "pty", "ls", "box1"], ["sbx", "image", "ls"], ["sbx", "image", "describe", "img"],
    ["sbx", "fs", "ls", "box1"], ["fs", "ls"], ["secrets", "ls"], ["git", "ls"],
    ["app", "ls"],
]


def body(kind: str, size: int, keys: list[str]) -> bytes:
    if kind == "tiny":
        item = b'{"a":{}}'
    elif kind == "numbers":
        item = b"1"
    elif kind == "deep":
        depth = 120
        item = b'{"a":' * depth + b"1" + b"}" * depth
    else:
        text = b"x" * (MIB // 2)
        item = b'{"id":"' + text + b'","name":"' + text + b'","status":"' + text + b'"}'
    per_key = max(1, size // len(keys) // (len(item) + 1))
    array = b"[" + b",".join([item] * per_key) + b"]"
    return b"{" + b",".join(b'"%s":%s' % (k.encode(), array) for k in keys) + b"}"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    reply = b"{}"

    def answer(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.reply)))
        self.end_headers()
        try:
            self.wfile.write(self.reply)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, *args) -> None:
        pass


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def default_qm() -> str:
    if os.environ.get("QM_BIN"):
        return os.environ["QM_BIN"]
    for build in ("build-bench", "build-rel"):
        path = os.path.join(ROOT, build, "qm")
        if os.path.exists(path):
            return path
    return os.path.join(ROOT, "build", "qm")


def run(qm: str, args: list[str], env: dict[str, str], cap: int) -> tuple[int, float, int]:
    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    start = time.monotonic()
    proc = subprocess.Popen([qm, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env, preexec_fn=limit)
    _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), time.monotonic() - start, usage.ru_maxrss * 1024


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--qm", default=default_qm())
    ap.add_argument("--mib", type=float, default=120)
    ap.add_argument("--kinds", default="tiny,deep,strings")
    ap.add_argument("--only", default="")
    ap.add_argument("--key", default="", help="one list member holding the whole list")
    ap.add_argument("--cap-gb", type=float, default=6)
    a = ap.parse_args()
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    home = tempfile.mkdtemp(prefix="qm-reply-memory-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "QUILLMARSH_API_URL": url, "QUILLMARSH_CLOUD_URL": url,
           "QUILLMARSH_SANDBOX_PROXY_URL": url, "QUILLMARSH_PAT": "bench-token",
           "QUILLMARSH_ORGANIZATION_ID": "org-1", "QUILLMARSH_PROJECT_ID": "proj-1"}
    cap = int(a.cap_gb * (1 << 30))
    for kind in a.kinds.split(","):
        Handler.reply = body(kind, int(a.mib * MIB), [a.key] if a.key else LIST_KEYS)
        size = len(Handler.reply)
        print(f"{kind}: reply {size / MIB:.1f} MiB", flush=True)
        for args in COMMANDS:
            if a.only and a.only not in " ".join(args):
                continue
            status, seconds, peak = run(a.qm, args, env, cap)
            print(f"  qm {' '.join(args):28} status {status:3}  {seconds:6.2f} s  "
                  f"peak {peak / MIB:8.1f} MiB ({peak / size:5.1f}x)", flush=True)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
