#!/usr/bin/env python3
"""Peak memory and time of qm's list and describe commands against replies of a given size.

    reply_memory.py [--qm PATH] [--mib N] [--kinds tiny,deep,strings,numbers] [--only WORDS]
                    [--key K] [--cap-gb G]
    reply_memory.py --rows [--qm PATH] [--mib N] [--shapes numbers,texts,wide,ordinary]
                    [--only WORDS] [--cap-gb G]

The qm measured is `--qm`, else $QM_BIN, else the first of build-bench/qm, build-rel/qm and
build/qm that exists. A small server on loopback answers every request with the same body: a
reply of about N MiB (default 120, under the 128 MiB limit on a body read whole) made of tiny
objects (`{"a":{}}`), of objects nested to the depth limit, of long strings, or of bare
numbers (`1`), spread over every member name a list reply uses (or all under the one
`--key`). Each command runs once, measured with wait4(2): exit status, wall time, peak
resident memory. `--cap-gb` sets an address-space limit on qm (default 6), so a command that
would take the machine's memory fails instead.

`--rows` measures the tables of the list commands instead, each against a reply of its own
shape served by the fake platform (tests/fake) on its own path: bare numbers (where the items
are untyped), short texts or terse records, the same after one record whose first cell is
1 KiB wide (which widens every row of its column), and ordinary records. The first line of
qm's standard error says whether the rows were shown or refused.
"""

from __future__ import annotations

import argparse
import http.server
import json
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


def run(qm: str, args: list[str], env: dict[str, str],
        cap: int) -> tuple[int, float, int, str]:
    """Exit status, wall time, peak resident bytes and the first line of standard error."""
    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    with tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen([qm, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, env=env, preexec_fn=limit)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - start
        err.seek(0)
        first = err.read(4096).decode(errors="replace").partition("\n")[0]
    return os.waitstatus_to_exitcode(status), seconds, usage.ru_maxrss * 1024, first


NS = "/v1/namespaces/default"
PLATFORM = "/platform/v1/organizations/org-1/projects/proj-1"
TEXT = b'"0123456789abcdef"'
# (command, path, what the list follows (None: a sandbox's record), a terse item (a short text
# where the items are untyped, the array form where they are records), an item whose first
# cell is %s, an ordinary record with a %d in it).
LISTINGS = [
    (["app", "ls"], f"{NS}/applications", b'{"applications":[', TEXT, b'{"name":"%s"}',
     b'{"name":"api-%d","description":"The API of the shop","created_at":0}'),
    (["sbx", "image", "ls"], f"{PLATFORM}/sandbox-templates", b'{"items":[', TEXT,
     b'{"id":"%s"}', b'{"id":"tmpl_%d","name":"python-3.12-data","snapshotId":"snap_0123"}'),
    (["sbx", "checkpoint", "ls"], f"{NS}/snapshots", b'{"snapshots":[', TEXT, b'{"id":"%s"}',
     b'{"snapshot_id":"snap_%d","status":"completed","size_bytes":1048576}'),
    (["secrets", "ls"], f"{PLATFORM}/secrets", b'{"pagination":{"total":0},"items":[',
     b'["","",""]', b'["","%s",""]',
     b'{"id":"sec_%d","name":"DATABASE_URL_%d","createdAt":"2026-01-01T00:00:00Z"}'),
    (["cron", "ls", "shop"], f"{NS}/applications/shop/cron-schedules", b'{"schedules":[',
     b'["","","",0,null,false]', b'["%s","","",0,null,false]',
     b'{"id":"cron_%d","application_name":"shop","cron_expression":"0 * * * *",'
     b'"next_fire_time_ms":1700000000000,"enabled":true}'),
    (["ssh-keys", "ls"], "/platform/v1/users/me/ssh-keys", b'{"items":[',
     b'["","","","","2026-01-01"]', b'["%s","","","",""]',
     b'{"id":"ssh_key_%d","name":"laptop","keyType":"ssh-ed25519","fingerprint":"SHA256:abc",'
     b'"createdAt":"2026-01-01T00:00:00Z"}'),
    (["fs", "ls"], f"{PLATFORM}/file-systems", b'{"items":[',
     b'["","","","","","2026-01-01T00:00:00.000Z"]',
     b'["","%s"]', b'{"id":"fs_%d","name":"data","region":"eu-west","status":"ready"}'),
    (["git", "refs", "demo"], "/project/proj-1/repos/demo/refs", b'{"repo":"demo","refs":[',
     b'["",""]', b'["%s",""]', b'{"name":"refs/heads/b%d","oid":"0123456789abcdef0123"}'),
    (["git", "branch", "ls", "demo"], "/project/proj-1/repos/demo/branches",
     b'{"repo":"demo","branches":[', b'["","",""]', b'["%s","",""]',
     b'{"name":"b%d","ref_name":"refs/heads/b","oid":"0123456789abcdef0123"}'),
    (["sbx", "fs", "ls", "web"], f"{NS}/sandboxes/web", None, b'["",""]', b'["%s",""]',
     b'{"file_system_id":"fs_%d","mount_path":"/mnt/data"}'),
    (["sbx", "pty", "ls", "web"], "/api/v1/pty", b'{"sessions":[', b'{"session_id":"a"}',
     b'{"session_id":"%s"}', b'{"session_id":"pty_%d","command":"bash","status":"running"}'),
    (["sbx", "logs", "streams", "web"], f"{NS}/sandboxes/web/processes", b'{"processes":[',
     b'["","","","","",0,0,0]', b'["%s","","","","",0,0,0]',
     b'{"processId":"p%d","processPid":"1","processCommand":"python app.py",'
     b'"processManagedId":"","processManagedName":"","firstSeen":0,"lastSeen":0,"logCount":3}'),
]


def rows_body(prefix: bytes, shape: str, terse: bytes, wide: bytes, ordinary: bytes,
              size: int) -> bytes | None:
    if shape == "ordinary":
        count = size // len(ordinary)
        items = (ordinary.replace(b"%d", str(i).encode()) for i in range(count))
        return prefix + b",".join(items) + b"]}"
    if shape == "numbers":
        if terse.startswith(b"["):
            return None
        first, item = b"1", b"1"
    elif shape == "wide":
        first, item = wide % (b"w" * 1024), terse
    else:
        first, item = terse, terse
    count = (size - len(prefix) - len(first)) // (len(item) + 1)
    return prefix + b",".join([first] + [item] * count) + b"]}"


def measure_rows(a: argparse.Namespace) -> int:
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from fake.platform import FakePlatform

    fake = FakePlatform().start()
    record = fake.sandboxes.add("box1", name="web").record()
    record.pop("file_systems")
    mounts = json.dumps(record).encode()[:-1] + b',"file_systems":['
    home = tempfile.mkdtemp(prefix="qm-reply-rows-")
    url = fake.url
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "QUILLMARSH_API_URL": url, "QUILLMARSH_CLOUD_URL": url,
           "QUILLMARSH_SANDBOX_PROXY_URL": url, "QUILLMARSH_PAT": "pat-test-0123456789abcdef",
           "QUILLMARSH_ORGANIZATION_ID": "org-1", "QUILLMARSH_PROJECT_ID": "proj-1"}
    cap = int(a.cap_gb * (1 << 30))
    for argv, path, prefix, terse, wide, ordinary in LISTINGS:
        if a.only and a.only not in " ".join(argv):
            continue
        for shape in a.shapes.split(","):
            body = rows_body(prefix or mounts, shape, terse, wide, ordinary, int(a.mib * MIB))
            if body is None:
                continue
            fake.clear_scripts()
            fake.script("GET", path, body=body, content_type="application/json")
            status, seconds, peak, err = run(a.qm, argv, env, cap)
            print(f"  qm {' '.join(argv):24} {shape:9} {len(body) / MIB:5.1f} MiB  "
                  f"status {status:3}  {seconds:6.2f} s  peak {peak / MIB:8.1f} MiB "
                  f"({peak / len(body):5.1f}x)  {err[:90]}", flush=True)
    fake.stop()
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--qm", default=default_qm())
    ap.add_argument("--mib", type=float, default=120)
    ap.add_argument("--kinds", default="tiny,deep,strings")
    ap.add_argument("--only", default="")
    ap.add_argument("--key", default="", help="one list member holding the whole list")
    ap.add_argument("--cap-gb", type=float, default=6)
    ap.add_argument("--rows", action="store_true", help="the list tables, each its own reply")
    ap.add_argument("--shapes", default="numbers,texts,wide,ordinary")
    a = ap.parse_args()
    if a.rows:
        return measure_rows(a)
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
            status, seconds, peak, _ = run(a.qm, args, env, cap)
            print(f"  qm {' '.join(args):28} status {status:3}  {seconds:6.2f} s  "
                  f"peak {peak / MIB:8.1f} MiB ({peak / size:5.1f}x)", flush=True)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
