"""The fake Quillmarsh platform: one HTTP server for the platform API, the sandbox
control plane and the sandbox proxy.

In a test:

    with FakePlatform() as fake:          # port 0, served from a thread
        fake.sandboxes.add("box1", name="web")
        fake.proxy.script_run(sse.stdout("hi"), sse.exited(3))
        ... run qm against fake.url ...
        fake.requests_to("POST", "/api/v1/processes/run")

On its own:  python3 tests/fake/platform.py --port 8900
"""

from __future__ import annotations

import os
import sys

if __name__ == "__main__" and __package__ in (None, ""):
    # Run as a script: make "fake" importable as a package, and keep this file from
    # shadowing the standard library's module of the same name.
    _here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != _here]
    sys.path.insert(0, os.path.dirname(_here))
    from fake.platform import main

    sys.exit(main())

import argparse
import errno
from pathlib import Path
import signal
import threading
from typing import Any

from .account import AccountService
from .applications import ApplicationsService
from .artifact_storage import ArtifactStorageService
from .auth import AuthService
from .documents import DocumentService
from .fastclone import FastCloneService
from .files import FileService
from .images import ImagesService
from .logs import LogService
from .processes import ProcessControl
from .sandbox_ops import SandboxOps
from .snapshots import SnapshotService
from .proxy import ProxyService
from .pty import PtyService
from .sandboxes import SandboxService
from .server import PASS, FakeServer, Reply, Request, Rule, compile_pattern, json_reply
from .tunnel import TunnelService
from .wspeer import WsPeer


class FakePlatform:
    def __init__(self, host: str = "127.0.0.1", port: int = 0, log: bool = False):
        self.server = FakeServer(host, port, log=log)
        self.blobs: dict[str, bytes] = {}
        self.auth = AuthService(self)
        self.sandboxes = SandboxService(self)
        self.proxy = ProxyService(self)
        self.processes = ProcessControl(self)
        self.logs = LogService(self)
        self.files = FileService(self)
        self.snapshots = SnapshotService(self)
        self.ops = SandboxOps(self)
        self.images = ImagesService(self)
        self.git = ArtifactStorageService(self)
        self.fastclone = FastCloneService(self)
        self.account = AccountService(self)
        self.applications = ApplicationsService(self)
        self.documents = DocumentService(self)
        self.ws_peer = WsPeer()
        self.tunnel = TunnelService(self, self.ws_peer)
        self.pty = PtyService(self, self.ws_peer)
        for service in (self.auth, self.sandboxes, self.proxy, self.processes, self.logs,
                        self.files, self.snapshots, self.ops, self.images, self.git,
                        self.fastclone, self.account, self.applications, self.documents, self.tunnel, self.pty):
            service.register(self.server.router)
        # Control plane and proxy answer 401 to requests without a bearer credential.
        self.require_auth = True
        self._started = False

    # -- lifecycle ---------------------------------------------------------
    def start(self) -> "FakePlatform":
        if not self._started:
            self.server.start()
            self._started = True
        return self

    def stop(self) -> None:
        self.images.close()
        self.fastclone.stop()
        self.pty.stop()
        self.tunnel.stop()
        self.ws_peer.stop()
        if self._started:
            self.server.stop()
            self._started = False
        else:
            self.server.server_close()

    def __enter__(self) -> "FakePlatform":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def url(self) -> str:
        return self.server.url

    @property
    def port(self) -> int:
        return self.server.server_address[1]

    @property
    def router(self):
        return self.server.router

    def authed(self, handler):
        """Wrap a handler of a route that needs a credential (see require_auth)."""

        def guarded(req: Request, **params: Any) -> Reply:
            denied = self.auth.check_bearer(req) if self.require_auth else None
            return denied or handler(req, **params)

        return guarded

    # -- recording ---------------------------------------------------------
    @property
    def requests(self) -> list[Request]:
        with self.server.lock:
            return list(self.server.requests)

    def requests_to(self, method: str | None = None, path: str | None = None) -> list[Request]:
        """Recorded requests with this method and path (a pattern with {x} allowed)."""
        regex = compile_pattern(path) if path is not None else None
        return [
            r for r in self.requests
            if (method is None or r.method == method.upper()) and (regex is None or regex.match(r.path))
        ]

    def last(self, method: str | None = None, path: str | None = None) -> Request:
        found = self.requests_to(method, path)
        if not found:
            raise AssertionError(f"no {method or ''} {path or ''} request; got {self.requests}")
        return found[-1]

    def clear_requests(self) -> None:
        with self.server.lock:
            self.server.requests.clear()

    @property
    def errors(self) -> list[str]:
        """Tracebacks of handlers that failed: faults of the fake itself."""
        return list(self.server.errors)

    # -- scripting ---------------------------------------------------------
    def script(
        self, method: str | None, path: str, *replies: Any, times: int | None = None,
        query: dict[str, str] | None = None, **reply_fields: Any,
    ) -> Rule:
        """Answer matching requests with scripted replies instead of the service.

        `path` is exact or a pattern with {x}; `query` must match where given.
        Without replies, one Reply is made from the keywords (status, body,
        headers, content_type, chunks, chunk_delay, framing, truncate, drop, delay,
        gate); `json=` makes a JSON body. The last reply repeats; with `times` the
        rule answers that many requests and then hands on to the service.
        """
        if not replies:
            if "json" in reply_fields:
                doc = reply_fields.pop("json")
                replies = (json_reply(doc, **reply_fields),)
            else:
                replies = (Reply(**reply_fields),)
        elif reply_fields:
            raise TypeError("give either replies or reply fields, not both")
        return self.server.add_rule(Rule(method, path, list(replies), times=times, query=query))

    def hold(self, method: str | None, path: str, gate: threading.Event, times: int | None = 1,
             timeout: float = 30.0) -> Rule:
        """Let matching requests wait for the gate, then get the service's own answer."""

        def wait_then_pass(req: Request) -> Any:
            gate.wait(timeout)
            return PASS

        return self.script(method, path, wait_then_pass, times=times)

    def clear_scripts(self) -> None:
        with self.server.lock:
            self.server.rules.clear()


# The project of the fake's one organization, where `qm init` puts a user.
CLONE_PROJECT = "proj-1"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Fake Quillmarsh platform for local tries and tests.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8900)
    parser.add_argument("--quiet", action="store_true", help="do not log requests")
    parser.add_argument(
        "--login-polls", default="pending,approved",
        help="comma-separated poll answers of a login (last repeats); default %(default)s",
    )
    parser.add_argument(
        "--sandbox", action="append", default=[], metavar="ID[:NAME]",
        help="start with a running sandbox (repeatable)",
    )
    parser.add_argument(
        "--clone-repo", action="append", default=[], metavar="NAME[=DIR]",
        help="serve a fast clone of the Git repository DIR (default: a small built-in one) as "
             "NAME of the project proj-1 (repeatable)",
    )
    parser.add_argument(
        "--app", action="append", default=[], metavar="NAME[:DESCRIPTION]",
        help="list an application in the namespace \"default\" (repeatable)",
    )
    args = parser.parse_args(argv)

    try:
        fake = FakePlatform(args.host, args.port, log=not args.quiet)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            print(f"platform.py: port {args.port} is already in use; choose another with --port "
                  f"(--port 0 picks a free one)", file=sys.stderr)
        else:
            print(f"platform.py: cannot listen on {args.host} port {args.port}: {e.strerror}",
                  file=sys.stderr)
        return 1
    fake.auth.script_poll(*[s.strip() for s in args.login_polls.split(",") if s.strip()])
    for item in args.sandbox:
        sid, _, name = item.partition(":")
        fake.sandboxes.add(sid, name=name or None)
    for item in args.clone_repo:
        repo, sep, source = item.partition("=")
        if sep:
            fake.fastclone.add_repo(CLONE_PROJECT, repo, Path(source).resolve())
        else:
            fake.fastclone.add_fixture(CLONE_PROJECT, repo)
    for item in args.app:
        name, _, description = item.partition(":")
        fake.applications.add(name, description=description)
    fake.start()
    print(fake.url, flush=True)
    print(
        f"export QUILLMARSH_API_URL={fake.url} QUILLMARSH_CLOUD_URL={fake.url} "
        f"QUILLMARSH_SANDBOX_PROXY_URL={fake.url}",
        file=sys.stderr, flush=True,
    )
    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: done.set())
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    fake.stop()
    return 0
