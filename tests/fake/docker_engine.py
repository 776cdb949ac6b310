"""A fake Docker Engine on a Unix socket, for the faults a real engine cannot be made to show.

    python3 tests/fake/docker_engine.py --socket /tmp/d.sock [--scenario NAME] [--log FILE]
                                        [--api-version 1.41] [--delay SECONDS] [--size-mib N]
    python3 tests/fake/docker_engine.py --tcp PORT [--tls-dir DIR] ...

With --tcp it listens on 127.0.0.1:PORT instead (0 chooses a port; the line on standard error
names it). With --tls-dir it speaks TLS there, with DIR/server.pem and DIR/server-key.pem, and
asks for a client certificate signed by DIR/ca.pem, as an engine started with --tlsverify does.

It answers GET /_ping, POST /vX.Y/build, POST /vX.Y/images/{name}/tag and
POST /vX.Y/images/{name}/push. Like Docker it refuses a request path whose version is newer
than its own (400), refuses a push without a valid base64url X-Registry-Auth header (400),
and separates stream messages with "\\r\\n". Each request is appended to --log as one JSON
line: method, path (still percent-encoded), query, headers, body_size, the decoded
registry headers, and for a build the text of the context's Dockerfile and, as Python's
tarfile reads the context, its members: [name, type, mode, size, data as Latin-1 text].

Scenarios change the build or push reply:
  ok            build output, an aux record, push status lines (the default)
  cut           the build stream stops mid-message and the connection closes
  error-mid-build  output, then an errorDetail with a message, then more output
  error-no-message a build message with an errorDetail that has no message
  empty-500     the build answers 500 with an empty body
  big-500       the build answers 500 with a text body of 1 MiB
  big-json-500  the build answers 500 with a JSON body of 1 MiB whose "message" comes last
  huge-json-500 the build answers 500 with a JSON body of --size-mib MiB (default 100), nearly
                all of it its "message" of "m"s, with its Content-Length, sent 1 MiB at a time
  huge-500      the build answers 500 with a text body of --size-mib MiB of "engine trouble ",
                with its Content-Length
  huge-chunked-500 the same text body without a length, in chunks
  long-line     a build stream message of more than 16 MiB on one line, in 64 KiB chunks
  bad-json      a build stream line that is not JSON
  bad-json-long a build stream line that is not JSON, of 311 bytes, with terminal controls and
                a byte that is not UTF-8
  nested-line   a build stream message of --size-mib MiB (default 100; keep it under 16) on one
                line, an array nested as deep as the line allows
  wide-line     the same with one array of that many empty objects
  slow-head     the build's response head comes after --delay seconds
  slow-stream   the build's head comes at once, then messages --delay seconds apart
  push-error    the push stream ends with an errorDetail with a message
  push-unknown  the push stream ends with an errorDetail without a message
  ping-500      the ping answers 500 with {"message": "engine is sick"}
"""

from __future__ import annotations

import argparse
import base64
import binascii
import io
import json
import os
import socketserver
import sys
import tarfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler


def context_dockerfile(body: bytes, name: str) -> str | None:
    """The named file of a (possibly compressed) tar build context, as text."""
    try:
        with tarfile.open(fileobj=io.BytesIO(body), mode="r:*") as tar:
            member = tar.extractfile(name)
            return member.read().decode("utf-8") if member else None
    except (tarfile.TarError, KeyError, UnicodeDecodeError):
        return None


def context_members(body: bytes) -> list | None:
    """The members of a (possibly compressed) tar build context, as tarfile reads them."""
    try:
        with tarfile.open(fileobj=io.BytesIO(body), mode="r:*") as tar:
            out = []
            for m in tar:
                data = tar.extractfile(m).read().decode("latin-1") if m.isfile() else None
                out.append([m.name, m.type.decode(), m.mode & 0o7777, m.size, data])
            return out
    except tarfile.TarError:
        return None


def decode_registry_header(value: str | None):
    if value is None:
        return None
    try:
        return json.loads(base64.urlsafe_b64decode(value.encode("ascii")))
    except (ValueError, binascii.Error, UnicodeEncodeError):
        return "invalid"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeDocker/1.0"

    def log_message(self, *args):  # the request log is the --log file
        pass

    # -- helpers -----------------------------------------------------------------
    def reply_json(self, status: int, body) -> None:
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Api-Version", self.server.api_version)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_stream(self) -> None:
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Api-Version", self.server.api_version)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

    def chunk(self, data: bytes) -> None:
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def message(self, obj) -> None:
        self.chunk(json.dumps(obj).encode() + b"\r\n")

    def end_stream(self) -> None:
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def record(self, body: bytes, query) -> None:
        body_size = len(body)
        entry = {
            "method": self.command,
            "path": urllib.parse.urlsplit(self.path).path,
            "query": query,
            "headers": {k: v for k, v in self.headers.items()},
            "body_size": body_size,
            "registry_auth": decode_registry_header(self.headers.get("X-Registry-Auth")),
            "registry_config": decode_registry_header(self.headers.get("X-Registry-Config")),
        }
        if entry["path"].endswith("/build"):
            entry["dockerfile"] = context_dockerfile(body, query.get("dockerfile", "Dockerfile"))
            entry["context"] = context_members(body)
        with self.server.log_lock:
            if self.server.log_path:
                with open(self.server.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    # -- dispatch ----------------------------------------------------------------
    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        split = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(split.query).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body, query)
        path = split.path
        scenario = self.server.scenario
        if path == "/_ping":
            if scenario == "ping-500":
                return self.reply_json(500, {"message": "engine is sick"})
            data = b"OK"
            self.send_response(200)
            self.send_header("Api-Version", self.server.api_version)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        parts = path.split("/", 2)
        if len(parts) < 3 or not parts[1].startswith("v"):
            return self.reply_json(404, {"message": "page not found"})
        version, rest = parts[1][1:], "/" + parts[2]
        if tuple(map(int, version.split("."))) > tuple(map(int, self.server.api_version.split("."))):
            return self.reply_json(400, {"message": f"client version {version} is too new. Maximum supported API version is {self.server.api_version}"})
        if rest == "/build":
            return self.build(body)
        if rest.startswith("/images/") and rest.endswith("/tag"):
            self.send_response(201)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if rest.startswith("/images/") and rest.endswith("/push"):
            return self.push()
        return self.reply_json(404, {"message": "page not found"})

    def build(self, body: bytes):
        scenario = self.server.scenario
        if self.headers.get("X-Registry-Config") is not None and \
                decode_registry_header(self.headers.get("X-Registry-Config")) == "invalid":
            return self.reply_json(400, {"message": "bad X-Registry-Config"})
        if scenario == "empty-500":
            return self.reply_json(500, None)
        if scenario == "big-500":
            data = b"engine trouble " * (1 << 16)
            self.send_response(500)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if scenario == "big-json-500":
            return self.reply_json(500, {"pad": "p" * (1 << 20), "message": "no space left"})
        if scenario in ("huge-json-500", "huge-500", "huge-chunked-500"):
            return self.huge_error(scenario)
        if scenario == "slow-head":
            time.sleep(self.server.delay)
        self.start_stream()
        if scenario == "cut":
            self.chunk(b'{"stream":"Step 1/2 : FROM base\\n"}\r\n{"stream":"Step 2/')
            self.close_connection = True
            return
        self.message({"stream": "Step 1/2 : FROM base\n"})
        if scenario == "long-line":
            try:
                self.chunk(b'{"stream":"')
                for _ in range(256):
                    self.chunk(b"x" * (1 << 16))
                self.chunk(b'"}\r\n')
            except (BrokenPipeError, ConnectionResetError):
                return  # the client gave up on the line, as it should
        if scenario in ("nested-line", "wide-line"):
            size = self.server.size_mib << 20
            if scenario == "nested-line":
                depth = (size - 40) // 2
                line = b'{"stream":"x","aux":' + b"[" * depth + b"]" * depth + b"}\r\n"
            else:
                count = (size - 40) // 3
                line = b'{"stream":"x","aux":[' + b"{}," * count + b"{}]}\r\n"
            try:
                for at in range(0, len(line), 1 << 16):
                    self.chunk(line[at:at + (1 << 16)])
            except (BrokenPipeError, ConnectionResetError):
                return  # the client gave up on the line, as it may
        if scenario == "slow-stream":
            time.sleep(self.server.delay)
        self.message({"stream": "two line feeds\n\n"})
        self.message({"stream": "\n"})
        self.message({"status": "Downloading", "progressDetail": {"current": 1}})
        if scenario == "error-mid-build":
            self.message({"errorDetail": {"message": "RUN failed: exit 1"}, "error": "RUN failed: exit 1"})
            self.message({"stream": "after the error\n"})
        elif scenario == "error-no-message":
            self.message({"stream": "partial\n", "errorDetail": {}})
        elif scenario == "bad-json":
            self.chunk(b"this is not json\r\n")
        elif scenario == "bad-json-long":
            self.chunk(b"\x1b[31mred\x07 " + b"z" * 300 + b"\xff\r\n")
        if scenario == "slow-stream":
            time.sleep(self.server.delay)
        self.message({"aux": {"ID": "sha256:0123"}})
        self.message({"stream": "Successfully built 0123\n"})
        self.end_stream()

    def huge_error(self, scenario: str) -> None:
        size = self.server.size_mib << 20
        if scenario == "huge-json-500":
            head, tail = b'{"message": "', b'"}'
            fill = b"m"
        else:
            head, tail = b"", b""
            fill = b"engine trouble "
        piece = (fill * ((1 << 20) // len(fill) + 1))[: 1 << 20]
        middle = size - len(head) - len(tail)
        self.send_response(500)
        self.send_header("Content-Type", "application/json" if head else "text/plain")
        chunked = scenario == "huge-chunked-500"
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        write = self.chunk if chunked else self.wfile.write
        try:
            if head:
                write(head)
            while middle > 0:
                n = min(middle, len(piece))
                write(piece[:n])
                middle -= n
            if tail:
                write(tail)
            if chunked:
                self.end_stream()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client read what it needed and hung up, as it may
        self.close_connection = True

    def push(self):
        auth = self.headers.get("X-Registry-Auth")
        if auth is None:
            return self.reply_json(400, {"message": "missing X-Registry-Auth header"})
        if decode_registry_header(auth) == "invalid":
            return self.reply_json(400, {"message": "failed to decode X-Registry-Auth"})
        scenario = self.server.scenario
        self.start_stream()
        self.message({"status": "The push refers to repository [x]"})
        self.message({"status": "Pushing", "progressDetail": {"current": 10, "total": 20}, "id": "abc"})
        self.message({"status": ""})
        if scenario == "push-error":
            self.message({"errorDetail": {"message": "denied: requested access to the resource is denied"},
                          "error": "denied"})
        elif scenario == "push-unknown":
            self.message({"status": "not shown", "errorDetail": {}})
        self.message({"status": "latest: digest: sha256:abc size: 1"})
        self.end_stream()


def configure(server, scenario, log_path, api_version, delay, size_mib) -> None:
    """What the handler reads from either kind of server."""
    server.scenario = scenario
    server.log_path = log_path
    server.api_version = api_version
    server.delay = delay
    server.size_mib = size_mib
    server.log_lock = threading.Lock()


class TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, tls_dir, scenario, log_path, api_version, delay, size_mib=100):
        # As the platform's fake: no reuse for a port the system picks (see server.py).
        self.allow_reuse_address = port != 0
        super().__init__(("127.0.0.1", port), Handler)
        self.tls = None
        if tls_dir:
            import ssl
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(os.path.join(tls_dir, "server.pem"),
                                     os.path.join(tls_dir, "server-key.pem"))
            self.tls.load_verify_locations(os.path.join(tls_dir, "ca.pem"))
            self.tls.verify_mode = ssl.CERT_REQUIRED
        configure(self, scenario, log_path, api_version, delay, size_mib)

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread, so a client that never finishes it
        # holds up no other.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except OSError:
                return
        super().finish_request(request, client_address)


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def __init__(self, path, scenario, log_path, api_version, delay, size_mib=100):
        if os.path.exists(path):
            os.unlink(path)
        super().__init__(path, Handler)
        configure(self, scenario, log_path, api_version, delay, size_mib)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--socket")
    where.add_argument("--tcp", type=int, metavar="PORT")
    p.add_argument("--tls-dir")
    p.add_argument("--scenario", default="ok")
    p.add_argument("--log")
    p.add_argument("--api-version", default="1.41")
    p.add_argument("--delay", type=float, default=2.0)
    p.add_argument("--size-mib", type=int, default=100)
    args = p.parse_args(argv)
    if args.tcp is not None:
        server = TcpServer(args.tcp, args.tls_dir, args.scenario, args.log, args.api_version,
                           args.delay, args.size_mib)
        print(f"listening on 127.0.0.1:{server.server_address[1]}", file=sys.stderr, flush=True)
    else:
        server = Server(args.socket, args.scenario, args.log, args.api_version, args.delay,
                        args.size_mib)
        print(f"listening on {args.socket}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
