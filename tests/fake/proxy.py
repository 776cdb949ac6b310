"""Sandbox proxy under /api/v1/: files, processes, the process-run event stream, blob signing.

The sandbox is picked by the Host header "{id}.local" (a local proxy) or by
X-Quillmarsh-Sandbox-Id; either may name the sandbox by its id or its name.

The process-run stream plays a scripted run when one is queued (script_run), else
a tiny emulation: echo prints its arguments, true and false exit 0 and 1, cat
prints a file of the sandbox, seq [FIRST] LAST prints numbers (a long stream for
benchmarks); anything else is "command not found" (127).
"""

from __future__ import annotations

import itertools
import re
import threading
from dataclasses import dataclass, field
from typing import Any, Iterable

from . import sse
from .server import HttpError, Reply, Request, Router, error_reply, json_reply


@dataclass
class RunScript:
    """One scripted process run, as the stream's bytes are made and cut."""

    events: Iterable[Any] = field(default_factory=list)  # one chunk each, unless cut below
    eol: str = "\n"
    chunk_size: int | None = None  # cut the whole stream every n bytes
    cut_at: list[int] | None = None  # or at these offsets
    chunks: Iterable[bytes] | None = None  # or send exactly these chunks (may be lazy)
    chunk_delay: float = 0.0
    truncate: bool = False  # end with a broken connection instead of a clean end
    framing: str = "chunked"
    status: int = 200
    content_type: str = "text/event-stream"
    sandbox: str | None = None  # only for this sandbox (id or name)

    def reply(self) -> Reply:
        chunks: Iterable[bytes]
        if self.chunks is not None:
            chunks = self.chunks
        elif self.chunk_size or self.cut_at is not None:
            chunks = sse.split(sse.encode(self.events, self.eol), self.chunk_size, self.cut_at)
        else:
            chunks = sse.per_event(self.events, self.eol)
        return Reply(
            status=self.status,
            chunks=chunks,
            content_type=self.content_type,
            headers=[("Cache-Control", "no-cache")],
            chunk_delay=self.chunk_delay,
            truncate=self.truncate,
            framing=self.framing,
        )


class ProxyService:
    def __init__(self, platform: Any):
        self.platform = platform
        self.require_running = True
        self._runs: list[RunScript] = []
        self._pids = itertools.count(100)
        self._lock = threading.Lock()
        # Other services may play the processes of their own sandboxes: a start hook
        # (box, spec, info) fills in how a started process ends; a run hook (box, command,
        # args) returns the events of a run, or None to leave it to the emulation here.
        self.start_hooks: list[Any] = []
        self.run_hooks: list[Any] = []

    # -- scripting ---------------------------------------------------------
    def script_run(self, *events: Any, **options: Any) -> RunScript:
        """Queue a process run: the events (see sse.py) and how to send them
        (eol, chunk_size, cut_at, chunks, chunk_delay, truncate, framing, status,
        content_type, sandbox). Runs are played in the order queued."""
        run = RunScript(events=list(events), **options)
        with self._lock:
            self._runs.append(run)
        return run

    # -- routes ------------------------------------------------------------
    def register(self, router: Router) -> None:
        auth = self.platform.authed
        router.add("GET", "/api/v1/files", auth(self.read_file))
        router.add("PUT", "/api/v1/files", auth(self.write_file))
        router.add("DELETE", "/api/v1/files", auth(self.delete_file))
        router.add("POST", "/api/v1/processes", auth(self.start_process))
        router.add("GET", "/api/v1/processes", auth(self.list_processes))
        router.add("POST", "/api/v1/processes/run", auth(self.run_process))
        router.add("GET", "/api/v1/processes/{ref}", auth(self.get_process))
        router.add("POST", "/api/v1/blob/sign", auth(self.sign_blob))
        router.add("PUT", "/blobs/{key:path}", self.put_blob)
        router.add("GET", "/blobs/{key:path}", self.get_blob)

    def target(self, req: Request, running: bool = True):
        """The sandbox a proxy request is routed to."""
        host = (req.header("Host") or "").strip()
        if re.search(r":\d+$", host):
            host = host.rsplit(":", 1)[0]
        ident = None
        if host.endswith(".local"):
            ident = host[: -len(".local")]
        if ident is None:
            ident = req.header("X-Quillmarsh-Sandbox-Id")
        if not ident:
            raise HttpError(400, "PROXY_ERROR: no sandbox in Host or X-Quillmarsh-Sandbox-Id")
        box = self.platform.sandboxes.find(ident)
        if box is None:
            raise HttpError(404, f"PROXY_ERROR: sandbox {ident} not found")
        req.sandbox_id = box.sandbox_id
        if running and self.require_running and box.status != "running":
            raise HttpError(400, f"sandbox {ident} is not running")
        return box

    def _path(self, req: Request) -> str:
        path = req.q("path")
        if not path:
            raise HttpError(400, "query parameter path is required")
        return path

    def read_file(self, req: Request) -> Reply:
        box = self.target(req)
        path = self._path(req)
        from_disk = self.platform.files.disk_reply(box, path)
        if from_disk is not None:
            return from_disk
        if path not in box.files:
            return error_reply(404, f"file not found: {path}")
        return Reply(body=box.files[path], content_type="application/octet-stream")

    def write_file(self, req: Request) -> Reply:
        box = self.target(req)
        path = self._path(req)
        if req.body is None:  # too large to keep: only its size and hash
            box.files.pop(path, None)
            box.large_files[path] = (req.body_size, req.body_sha256)
        else:
            box.large_files.pop(path, None)
            box.files[path] = req.body
        return json_reply({"path": path, "size": req.body_size})

    def delete_file(self, req: Request) -> Reply:
        box = self.target(req)
        path = self._path(req)
        if box.files.pop(path, None) is None and box.large_files.pop(path, None) is None:
            return error_reply(404, f"file not found: {path}")
        return json_reply({})

    def _process_body(self, req: Request) -> dict:
        try:
            proc = req.json()
        except ValueError:
            raise HttpError(400, "body is not JSON")
        if not isinstance(proc, dict) or not isinstance(proc.get("command"), str):
            raise HttpError(400, "body must be an object with a command")
        return proc

    def start_process(self, req: Request) -> Reply:
        box = self.target(req)
        proc = self._process_body(req)
        info: dict[str, Any] = {
            "pid": next(self._pids),
            "status": "running",
            "command": proc["command"],
            "args": proc.get("args") or [],
            "started_at": sse.STARTED_AT,
            "stdin_writable": False,
            "oom_killed": False,
        }
        name = proc.get("name")
        if isinstance(name, str):
            info["managed"] = {
                "id": f"mp-{info['pid']}", "name": name, "status": "running",
                "restart": proc.get("restart") or {}, "restart_count": 0,
                "health_status": "disabled", "consecutive_health_failures": 0,
            }
        for hook in self.start_hooks:
            hook(box, proc, info)
        box.processes.append(info)
        return json_reply(info)

    def list_processes(self, req: Request) -> Reply:
        box = self.target(req)
        return json_reply({"processes": box.processes})

    def get_process(self, req: Request, ref: str) -> Reply:
        box = self.target(req)
        for p in box.processes:
            if str(p["pid"]) == ref or (p.get("managed") or {}).get("name") == ref:
                return json_reply(p)
        return error_reply(404, f"process {ref} not found")

    def _next_run(self, box: Any) -> RunScript | None:
        with self._lock:
            for i, run in enumerate(self._runs):
                if run.sandbox is None or run.sandbox in (box.sandbox_id, box.name):
                    return self._runs.pop(i)
        return None

    def run_process(self, req: Request) -> Reply:
        box = self.target(req)
        proc = self._process_body(req)
        run = self._next_run(box)
        if run is None:
            command, args = proc["command"], [str(a) for a in proc.get("args") or []]
            for hook in self.run_hooks:
                events = hook(box, command, args)
                if events is not None:
                    return RunScript(events=events).reply()
            if command == "seq":
                return self._seq(args)
            run = RunScript(events=self._emulate(box, command, args))
        return run.reply()

    def _seq(self, args: list[str]) -> Reply:
        """seq [FIRST] LAST: a long stream made as it is sent (benchmarks use it)."""
        try:
            first, last = (1, int(args[0])) if len(args) == 1 else (int(args[0]), int(args[1]))
        except (ValueError, IndexError):
            return RunScript(events=[sse.stderr("seq: usage: seq [FIRST] LAST"), sse.exited(1)]).reply()
        # Lines written by hand: json.dumps per line would make the fake the bottleneck.
        line = '{"line":"%d","timestamp":' + str(sse.TIMESTAMP) + ',"stream":"stdout"}'
        events = itertools.chain([sse.started(next(self._pids))],
                                 (sse.Raw(b"data: %b\n\n" % (line % i).encode())
                                  for i in range(first, last + 1)),
                                 [sse.exited(0)])
        return RunScript(chunks=sse.batched(events)).reply()

    def _emulate(self, box: Any, command: str, args: list[str]) -> list[Any]:
        events: list[Any] = [sse.started(next(self._pids))]
        if command == "echo":
            events += [sse.stdout(" ".join(args)), sse.exited(0)]
        elif command == "true":
            events.append(sse.exited(0))
        elif command == "false":
            events.append(sse.exited(1))
        elif command == "cat":
            code = 0
            for path in args:
                if path in box.files:
                    events += [sse.stdout(line) for line in box.files[path].decode("utf-8", "replace").splitlines()]
                else:
                    events.append(sse.stderr(f"cat: {path}: No such file or directory"))
                    code = 1
            events.append(sse.exited(code))
        else:
            events += [sse.stderr(f"{command}: command not found"), sse.exited(127)]
        return events

    def sign_blob(self, req: Request) -> Reply:
        box = self.target(req)
        try:
            doc = req.json()
            target, op = doc["target"], doc["op"]
        except (ValueError, KeyError, TypeError):
            return error_reply(400, "body must hold target and op")
        if target.get("kind") == "artifact":
            key = f"artifacts/{box.sandbox_id}/{target.get('rel_path', '')}"
        else:
            key = f"uri/{target.get('uri', '')}"
        uri = f"{self.platform.url}/blobs/{key}?signature=fake"
        method = "PUT" if op.get("kind") == "put_artifact" else "GET"
        reply: dict[str, Any] = {"uri": uri, "method": method, "expires_in_secs": 3600}
        if op.get("multipart_hint") is not None:
            reply["multipart_hint"] = op["multipart_hint"]
        return json_reply(reply)

    def put_blob(self, req: Request, key: str) -> Reply:
        self.platform.blobs[key] = req.body if req.body is not None else b""
        return json_reply({})

    def get_blob(self, req: Request, key: str) -> Reply:
        if key not in self.platform.blobs:
            return error_reply(404, "blob not found")
        return Reply(body=self.platform.blobs[key], content_type="application/octet-stream")
