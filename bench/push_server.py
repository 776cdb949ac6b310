#!/usr/bin/env python3
"""A stand-in for the push's side of the platform, fast enough not to set a push's wall time.

    push_server.py --port 8443 --control-port 8444 [--log]

It answers only the requests `qm git push` makes (the Git credential, the ingest session, the
missing-chunk queries, the chunk uploads and the commit) on the connection handling of
bench/fast_server.py (keep-alive, counters on the control port). Every chunk is new: a query
gets back every hash it names. Upload bodies are read into one reused buffer and dropped
unparsed, so the server spends a `recv_into` per MiB where the fake platform (tests/fake)
parses and hashes every record in Python. The chunker sizes are the fake's, 2/8/32 KiB.
"""

from __future__ import annotations

import json
import re
import sys

import fast_server
from fast_server import Connection, reply

TOKEN = reply("200 OK", json.dumps(
    {"token": "gtok-bench", "tokenType": "git", "expiresAt": "2036-12-14T19:00:00Z",
     "gitUsername": "x-git-token", "repoPattern": "demo",
     "scopes": ["git:read", "git:write"]}).encode())
SESSION = reply("200 OK", json.dumps(
    {"session_id": "sess-bench", "cdc_min_bytes": 2048, "cdc_avg_bytes": 8192,
     "cdc_max_bytes": 32768, "max_hashes_per_query": 1000,
     "max_chunk_bytes": 16 * 1024 * 1024}).encode())
COMMIT = reply("200 OK", json.dumps(
    {"commit": "c" * 40, "tree": "d" * 40, "ref_name": "refs/heads/main", "parent": None,
     "created": True}).encode())
NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"
REPO = re.compile(r"^/project/[^/]+/repos/[^/]+/")
KEEP_BODY = 1 << 20  # a query's body is kept to answer it; larger ones (uploads) are dropped


class PushConnection(Connection):
    body = b""

    def discard(self, length: int) -> None:
        if length > KEEP_BODY:
            self.body = b""
            return super().discard(length)
        while len(self.buf) < length:
            if not self.recv_more():
                raise ConnectionError("body cut short")
        self.body = bytes(self.buf[:length])
        del self.buf[:length]

    def respond(self, method: str, target: str) -> None:
        path = target.split("?", 1)[0]
        rest = REPO.sub("", path) if REPO.match(path) else None
        if path == "/artifact-storage/v1/token" and method == "POST":
            self.send(TOKEN)
        elif rest == "ingest/sessions" and method == "POST":
            self.send(SESSION)
        elif rest is not None and rest.endswith("/missing") and method == "POST":
            hashes = json.loads(self.body)["hashes"]
            self.send(reply("200 OK", json.dumps({"missing": hashes}).encode()))
        elif rest is not None and rest.endswith("/chunks") and method == "PUT":
            self.send(NO_CONTENT)
        elif rest == "commits" and method == "POST":
            self.send(COMMIT)
        else:
            super().respond(method, target)


def main() -> int:
    # fast_server's handler makes its connections from the module's `Connection`; its options
    # (--port, --control-port, --log) are this server's.
    fast_server.Connection = PushConnection
    return fast_server.main()


if __name__ == "__main__":
    sys.exit(main())
