#!/usr/bin/env python3
"""A small, fast server of process-run event streams for the exec relay benchmark.

It answers the requests `qm sbx exec SANDBOX COMMAND` makes: the sandbox resolution
(GET .../sandboxes/{id}, only asked when the API is not on a local host) and the process
run (POST /api/v1/processes/run), whose event stream is made once at start-up and then
written in large pieces, so that the client and not the server is the slow side. The
run's "command" picks the stream:

  plain    output lines without escapes: {"line":"123","timestamp":...,"stream":"stdout"}
  escaped  output lines with JSON escapes (tab, quote, backslash, \\u00e9)

Each stream is a started event, the output events and an exit event with status 0, about
MEGABYTES MB in all. Any other command gets a stream with "command not found" and 127.

  bench/sse_server.py [--port 0] [--megabytes 100]

prints the port it listens on as its first line once it is ready.
"""

from __future__ import annotations

import argparse
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TIMESTAMP = 1767225600000
PIECE = 4 << 20  # bytes per write


def event(data: str) -> bytes:
    return b"data: " + data.encode() + b"\n\n"


def output_events(kind: str, megabytes: int) -> bytes:
    target = megabytes * 1_000_000
    if kind == "plain":
        template = '{"line":"%d","timestamp":' + str(TIMESTAMP) + ',"stream":"stdout"}'
    else:
        # What json.dumps makes of a line like: 17\tkey="a\b"\tpath=C:\tmp\tcafé
        template = (r'{"line":"%d\tkey=\"a\\b\"\tpath=C:\\tmp\tcaf\u00e9 done",'
                    '"timestamp":' + str(TIMESTAMP) + ',"stream":"stdout"}')
    parts = [event('{"pid":100,"started_at":"2026-01-01T00:00:00Z"}')]
    size = 0
    i = 0
    while size < target:
        i += 1
        e = b"data: %b\n\n" % (template % i).encode()
        parts.append(e)
        size += len(e)
    parts.append(event('{"exit_code":0}'))
    return b"".join(parts)


def chunked(body: bytes) -> bytes:
    """The body in chunked transfer coding, 1 MiB a chunk."""
    out = []
    step = 1 << 20
    for at in range(0, len(body), step):
        piece = body[at:at + step]
        out.append(b"%x\r\n%b\r\n" % (len(piece), piece))
    out.append(b"0\r\n\r\n")
    return b"".join(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    streams: dict[str, bytes] = {}
    not_found = b""

    def log_message(self, *args) -> None:  # quiet
        pass

    def _body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _json(self, status: int, doc: object) -> None:
        data = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self) -> None:
        parts = self.path.split("?")[0].strip("/").split("/")
        if len(parts) >= 2 and parts[-2] == "sandboxes":
            self._json(200, {"sandbox_id": parts[-1], "status": "running"})
        else:
            self._json(404, {"error": "not found"})

    def do_POST(self) -> None:
        body = self._body()
        if self.path.split("?")[0] != "/api/v1/processes/run":
            self._json(404, {"error": "not found"})
            return
        try:
            command = json.loads(body).get("command")
        except (ValueError, AttributeError):
            self._json(400, {"error": "body must be a JSON object"})
            return
        stream = self.streams.get(command, self.not_found)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        view = memoryview(stream)
        try:
            for at in range(0, len(view), PIECE):
                self.connection.sendall(view[at:at + PIECE])
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--megabytes", type=int, default=100)
    args = parser.parse_args()
    Handler.streams = {kind: chunked(output_events(kind, args.megabytes))
                       for kind in ("plain", "escaped")}
    Handler.not_found = chunked(
        event('{"pid":100,"started_at":"2026-01-01T00:00:00Z"}')
        + event(json.dumps({"line": "command not found", "timestamp": TIMESTAMP, "stream": "stderr"}))
        + event('{"exit_code":127}'))
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
