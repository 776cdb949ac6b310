"""HTTP core of the fakes: recording server, route table, scripted replies.

Services (auth.py, sandboxes.py, proxy.py, ...) register handlers in a `Router`;
tests layer `Rule`s on top to force a status, a broken body, a slow or cut stream,
or a dropped connection for one route without touching the services.
"""

from __future__ import annotations

import hashlib
import json
import re
import os
import socket
import struct
import sys
import threading
import time
import traceback
import urllib.parse
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Iterable

# Bodies larger than this are hashed and counted but not kept, so a benchmark can
# push a 1 GiB upload through the fake without the fake holding it.
MAX_RECORDED_BODY = 16 * 1024 * 1024

# Longest a gated reply waits for its gate before answering anyway.
GATE_TIMEOUT = 30.0

MALFORMED_JSON = b'{"truncated": "no closing'


@dataclass
class Request:
    """One request as the fake received it."""

    method: str
    path: str  # as sent, still percent-encoded
    raw_query: str
    query: dict[str, list[str]]
    headers: list[tuple[str, str]]
    body: bytes | None  # None when larger than MAX_RECORDED_BODY
    body_size: int
    body_sha256: str
    seq: int
    params: dict[str, str] = field(default_factory=dict)  # route parameters, decoded
    route: str | None = None  # pattern of the route that answered
    sandbox_id: str | None = None  # set by the sandbox proxy

    def header(self, name: str, default: str | None = None) -> str | None:
        lname = name.lower()
        for key, value in self.headers:
            if key.lower() == lname:
                return value
        return default

    def header_all(self, name: str) -> list[str]:
        lname = name.lower()
        return [v for k, v in self.headers if k.lower() == lname]

    def has_header(self, name: str) -> bool:
        return self.header(name) is not None

    def q(self, name: str, default: str | None = None) -> str | None:
        values = self.query.get(name)
        return values[0] if values else default

    def text(self) -> str:
        return (self.body or b"").decode("utf-8", "replace")

    def json(self) -> Any:
        return json.loads(self.body or b"")

    @property
    def bearer(self) -> str | None:
        auth = self.header("Authorization")
        if auth is None or not auth.startswith("Bearer "):
            return None
        return auth[len("Bearer ") :]

    def __repr__(self) -> str:
        q = f"?{self.raw_query}" if self.raw_query else ""
        return f"<Request #{self.seq} {self.method} {self.path}{q} ({self.body_size} bytes)>"


@dataclass
class Reply:
    """What the fake sends back, including the ways of misbehaving.

    body: bytes, str (UTF-8) or, through `json_reply`, a JSON document.
    chunks: when set, the body is streamed chunk by chunk (flushed, with
      `chunk_delay` seconds between chunks) instead of `body`.
    framing: "chunked" (Transfer-Encoding), "close" (no length, the end of the
      body is the close of the connection) or "length" (chunks, but with a
      Content-Length for their sum).
    truncate: stop short. A plain body declares its full length but sends only
      its first half; a chunked stream ends without its terminating chunk; a
      "length" stream declares one byte more than it sends; a "close" stream ends
      with a reset instead of a clean close.
    drop: "close" closes the connection without any reply; "reset" resets it.
    delay: seconds to wait before the status line.
    gate: a threading.Event the reply waits for before the status line (so a test
      can hold a reply until it has looked at something).
    """

    status: int = 200
    body: bytes | str = b""
    headers: list[tuple[str, str]] = field(default_factory=list)
    content_type: str | None = None
    chunks: Iterable[bytes] | None = None
    chunk_delay: float = 0.0
    framing: str = "chunked"
    truncate: bool = False
    drop: str | None = None
    delay: float = 0.0
    gate: threading.Event | None = None
    reason: str | None = None
    # Hands the connection over instead of answering (WebSocket upgrades, see wspeer.py):
    # called with the request handler and the request; the connection closes afterwards.
    takeover: Callable[[Any, "Request"], None] | None = None


def json_reply(doc: Any, status: int = 200, **kw: Any) -> Reply:
    return Reply(status=status, body=json.dumps(doc).encode(), content_type="application/json", **kw)


def text_reply(text: str, status: int = 200, **kw: Any) -> Reply:
    return Reply(status=status, body=text.encode(), content_type="text/plain; charset=utf-8", **kw)


def error_reply(status: int, message: str) -> Reply:
    return json_reply({"message": message}, status=status)


class HttpError(Exception):
    """Raised by a handler to answer with an error reply."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.reply = error_reply(status, message)


# A reply in a rule that hands the request on to the service's own handler.
PASS = object()

Handler = Callable[..., Reply]

_PARAM = re.compile(r"\{(\w+)(?::(path))?\}")


def compile_pattern(pattern: str) -> re.Pattern[str]:
    """"/v1/namespaces/{namespace}/sandboxes/{id}" -> regex; {x:path} takes slashes."""
    out, pos = [], 0
    for m in _PARAM.finditer(pattern):
        out.append(re.escape(pattern[pos : m.start()]))
        out.append(f"(?P<{m.group(1)}>.+)" if m.group(2) else f"(?P<{m.group(1)}>[^/]+)")
        pos = m.end()
    out.append(re.escape(pattern[pos:]))
    return re.compile("^" + "".join(out) + "$")


@dataclass
class Route:
    method: str
    pattern: str
    regex: re.Pattern[str]
    handler: Handler


class Router:
    """Method + path pattern -> handler. Handlers take (request, **params)."""

    def __init__(self) -> None:
        self.routes: list[Route] = []

    def add(self, method: str, pattern: str, handler: Handler) -> None:
        self.routes.append(Route(method.upper(), pattern, compile_pattern(pattern), handler))

    def match(self, method: str, path: str) -> tuple[Route | None, dict[str, str], bool]:
        """(route, decoded params, whether the path exists under another method)."""
        other_method = False
        for route in self.routes:
            m = route.regex.match(path)
            if not m:
                continue
            if route.method != method:
                other_method = True
                continue
            params = {k: urllib.parse.unquote(v) for k, v in m.groupdict().items()}
            return route, params, False
        return None, {}, other_method


class Rule:
    """A scripted answer for matching requests, checked before the route table.

    Successive matching requests take the replies in order; the last one repeats.
    With `times`, the rule answers that many requests and then steps aside. A reply
    may be PASS (let the service answer) or a callable taking the Request and
    returning a Reply, PASS or None (same as PASS).
    """

    def __init__(
        self,
        method: str | None,
        path: str,
        replies: list[Any],
        times: int | None = None,
        query: dict[str, str] | None = None,
    ):
        self.method = method.upper() if method else None
        self.path = path
        self.regex = compile_pattern(path)
        self.replies = replies
        self.times = times
        self.query = query or {}
        self.hits: list[Request] = []
        self._lock = threading.Lock()

    def matches(self, req: Request) -> bool:
        if self.method and self.method != req.method:
            return False
        if not self.regex.match(req.path):
            return False
        return all(req.q(k) == v for k, v in self.query.items())

    def take(self, req: Request) -> Any:
        """The reply for this request, or None when the rule is used up."""
        with self._lock:
            if self.times is not None and len(self.hits) >= self.times:
                return None
            index = min(len(self.hits), len(self.replies) - 1)
            self.hits.append(req)
            reply = self.replies[index]
        if callable(reply) and not isinstance(reply, Reply):
            reply = reply(req)
        return PASS if reply is None else reply

    @property
    def count(self) -> int:
        return len(self.hits)

    def cancel(self) -> None:
        with self._lock:
            self.times = len(self.hits)


class FakeServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host: str = "127.0.0.1", port: int = 0, log: bool = False):
        self.router = Router()
        self.rules: list[Rule] = []
        self.requests: list[Request] = []
        self.errors: list[str] = []  # tracebacks of handlers that raised
        # Paths whose handlers need the whole body however large (chunk uploads); the
        # recorded request drops it again once answered.
        self.whole_body_paths: list[re.Pattern[str]] = []
        self.log = log
        self.lock = threading.Lock()
        self._thread: threading.Thread | None = None
        # A port the system picks needs no reuse, and with SO_REUSEADDR the system may pick one
        # that another server, bound but not yet listening, holds: its listen then fails.
        self.allow_reuse_address = port != 0
        super().__init__((host, port), _Handler)

    # -- recording ---------------------------------------------------------
    def record(self, req: Request) -> None:
        with self.lock:
            req.seq = len(self.requests)
            self.requests.append(req)

    # -- scripting ---------------------------------------------------------
    def add_rule(self, rule: Rule) -> Rule:
        with self.lock:
            self.rules.append(rule)
        return rule

    def find_reply(self, req: Request) -> Any:
        with self.lock:
            rules = list(reversed(self.rules))  # newest first
        for rule in rules:
            if rule.matches(req):
                reply = rule.take(req)
                if reply is not None:
                    return reply
        return PASS

    # -- lifecycle ---------------------------------------------------------
    @property
    def url(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> None:
        # A short poll interval keeps stop() quick; every test starts and stops a fake.
        self._thread = threading.Thread(target=self.serve_forever, args=(0.02,), name="fake-server",
                                        daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self.shutdown()
        self.server_close()
        if self._thread:
            self._thread.join(timeout=5)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: FakeServer

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 (base signature)
        if self.server.log:
            sys.stderr.write(f"fake: {format % args}\n")

    def setup(self) -> None:
        super().setup()
        # Stream chunks should leave at once, not wait for the next write.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _read_body(self, whole: bool = False) -> tuple[bytes | None, int, str]:
        sha = hashlib.sha256()
        kept = bytearray()
        size = 0
        overflow = False

        def take(data: bytes) -> None:
            nonlocal size, overflow
            sha.update(data)
            size += len(data)
            if not overflow:
                if not whole and len(kept) + len(data) > MAX_RECORDED_BODY:
                    overflow = True
                    kept.clear()
                else:
                    kept.extend(data)

        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    break
                n = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                remaining = n
                while remaining:
                    data = self.rfile.read(min(remaining, 1 << 20))
                    if not data:
                        break
                    take(data)
                    remaining -= len(data)
                self.rfile.readline(3)
        else:
            remaining = int(self.headers.get("Content-Length") or 0)
            while remaining > 0:
                data = self.rfile.read(min(remaining, 1 << 20))
                if not data:
                    break
                take(data)
                remaining -= len(data)
        return (None if overflow else bytes(kept)), size, sha.hexdigest()

    def _handle(self) -> None:
        parts = urllib.parse.urlsplit(self.path)
        whole = any(p.match(parts.path) for p in self.server.whole_body_paths)
        body, size, digest = self._read_body(whole)
        req = Request(
            method=self.command,
            path=parts.path,
            raw_query=parts.query,
            query=urllib.parse.parse_qs(parts.query, keep_blank_values=True),
            headers=list(self.headers.items()),
            body=body,
            body_size=size,
            body_sha256=digest,
            seq=-1,
        )
        self.server.record(req)
        try:
            reply = self.server.find_reply(req)
            if reply is PASS:
                reply = self._dispatch(req)
        except HttpError as e:
            reply = e.reply
        except Exception:  # a fault of the fake itself: answer 500 and keep it for the test
            tb = traceback.format_exc()
            self.server.errors.append(f"{req!r}\n{tb}")
            sys.stderr.write(f"fake: handler failed for {req!r}\n{tb}")
            reply = text_reply(f"fake handler failed:\n{tb}", status=500)
        if whole and size > MAX_RECORDED_BODY:
            req.body = None
        if reply.takeover is not None:
            self.close_connection = True
            if self.server.log:
                sys.stderr.write(f"fake: {self.command} {self.path} -> upgrade\n")
            reply.takeover(self, req)
            return
        self._send(reply)

    def _dispatch(self, req: Request) -> Reply:
        route, params, other_method = self.server.router.match(req.method, req.path)
        if route is None:
            if other_method:
                return error_reply(405, f"method {req.method} not allowed on {req.path}")
            return error_reply(404, f"no route for {req.method} {req.path}")
        req.params = params
        req.route = route.pattern
        reply = route.handler(req, **params)
        if not isinstance(reply, Reply):
            raise TypeError(f"handler for {route.pattern} returned {type(reply).__name__}")
        return reply

    def _drop(self, how: str) -> None:
        if how == "reset":
            # Linger 0: close sends RST instead of FIN. Closed here: the server's own ending
            # of the request shuts the write side first, which the peer would read as a
            # clean end before the reset.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
        else:
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.close_connection = True

    def _send(self, reply: Reply) -> None:
        if reply.gate is not None:
            reply.gate.wait(GATE_TIMEOUT)
        if reply.delay:
            time.sleep(reply.delay)
        if reply.drop:
            if self.server.log:
                sys.stderr.write(f"fake: {self.command} {self.path} -> dropped ({reply.drop})\n")
            self._drop(reply.drop)
            return
        reason = reply.reason
        if reason is None:
            try:
                reason = HTTPStatus(reply.status).phrase
            except ValueError:
                reason = ""
        if self.server.log:
            sys.stderr.write(f"fake: {self.command} {self.path} -> {reply.status}\n")
        # send_response_only: no Server/Date headers, so tests see only what they scripted
        self.send_response_only(reply.status, reason)
        names = {k.lower() for k, _ in reply.headers}
        if reply.content_type and "content-type" not in names:
            self.send_header("Content-Type", reply.content_type)
        for k, v in reply.headers:
            self.send_header(k, v)
        try:
            if reply.chunks is not None:
                self._send_stream(reply, names)
            else:
                self._send_body(reply, names)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _send_body(self, reply: Reply, names: set[str]) -> None:
        body = reply.body.encode() if isinstance(reply.body, str) else reply.body
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        if reply.truncate:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.truncate:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self._drop("close")
            return
        self.wfile.write(body)

    def _send_stream(self, reply: Reply, names: set[str]) -> None:
        chunks: Iterable[bytes] = reply.chunks  # type: ignore[assignment]
        if reply.framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif reply.framing == "length":
            chunks = [c.encode() if isinstance(c, str) else c for c in chunks]
            total = sum(len(c) for c in chunks) + (1 if reply.truncate else 0)
            if "content-length" not in names:
                self.send_header("Content-Length", str(total))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        for i, chunk in enumerate(chunks):
            if isinstance(chunk, str):
                chunk = chunk.encode()
            if i and reply.chunk_delay:
                time.sleep(reply.chunk_delay)
            if not chunk:
                continue
            if reply.framing == "chunked":
                self.wfile.write(f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n")
            else:
                self.wfile.write(chunk)
            self.wfile.flush()
        if reply.truncate:
            # chunked/length: the body is visibly short; close: only a reset tells
            self._drop("reset" if reply.framing == "close" else "close")
            return
        if reply.framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


def _make_methods() -> None:
    for m in ("GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"):
        setattr(_Handler, f"do_{m}", _Handler._handle)


_make_methods()
