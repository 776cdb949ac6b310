#!/usr/bin/env python3
"""A small, fast HTTP/1.1 server for benchmarks: keep-alive, optional TLS, counters.

It answers only what the benchmarks ask (the API-key check and project lookup of
`qm whoami`, the sandbox file upload and download of `qm sbx cp`, the sandbox list of
`qm sbx ls` in `--list-pages` pages of `--list-page-size` records, and a sandbox TCP tunnel
whose far end sends `--stream-mib` MiB, as does the plain TCP `--raw-port`) with replies built
once at start, so that a request costs the server a header parse and one `sendall`. File
downloads go out with sendfile(2) on plain connections and uploads are read into one
reused 1 MiB buffer and dropped, so the server touches no byte it need not.

A second, plain-HTTP control port answers `GET /stats` with the counters as JSON
(`connections`, `handshakes`, `requests`, `bytes_in`, `bytes_out`, and `server_cpu`: the
seconds of CPU the connection threads used, which shows whether a run waited on the server);
`GET /stats?reset=1` returns them and starts again from zero. Counters of a connection are added when it ends, so
the benchmark runner reads them after the client has exited and the connection is closed.

    fast_server.py --port 8443 --control-port 8444 [--cert srv.pem --key srv.key]
                   [--download FILE] [--stream-mib N] [--raw-port PORT]
                   [--list-pages N] [--list-page-size N] [--log]
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time

INTROSPECT = "/platform/v1/keys/introspect"
PROJECT_PREFIX = "/platform/v1/organizations/"
FILES = "/api/v1/files"
TUNNEL = "/api/v1/tunnels/tcp"
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
STREAM_PIECE = 64 * 1024
RECV_PIECE = 1 << 20


def reply(status: str, body: bytes, content_type: str = "application/json") -> bytes:
    head = (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


KEY_SCOPE = reply("200 OK", json.dumps(
    {"id": "key-bench", "organizationId": "org-bench", "projectId": "proj-bench"}).encode())
PROJECT = reply("200 OK", json.dumps(
    {"id": "proj-bench", "organizationId": "org-bench", "name": "Bench project",
     "organizationName": "Bench organization"}).encode())
EMPTY_OK = reply("200 OK", b"{}")
NOT_FOUND = reply("404 Not Found", b'{"error":"not found"}')
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
LIST_SUFFIX = "/sandboxes"


def sandbox_record(n: int) -> dict:
    """A record shaped like the platform's: most fields are ones `qm sbx ls` does not show."""
    status = ("running", "running", "suspended", "terminated")[n % 4]
    return {
        "sandbox_id": f"sbx-{n:08d}-5c1f-4b7e-9a2d-{n * 7919 % 10**12:012d}",
        "namespace": "default",
        "name": f"worker-{n}",
        "status": status,
        "image": "quillmarsh/python:3.12" if n % 3 else "",
        "resources": {"cpus": 0.5 if n % 5 == 0 else 2.0, "memory_mb": 1024 * (1 + n % 4),
                      "ephemeral_disk_mb": 10240, "disk_mb": 20480},
        "created_at": f"2026-{1 + n % 12:02d}-{1 + n % 28:02d}T{n % 24:02d}:{n % 60:02d}:"
                      f"{n * 7 % 60:02d}.{n % 1000000:06d}Z",
        "allow_unauthenticated_access": n % 2 == 0,
        "file_systems": [],
        "timeout_secs": 3600,
        "entrypoint": ["/bin/sh", "-c", "sleep infinity"],
        "network": {"allow_out": ["0.0.0.0/0"], "deny_out": []},
        "sandbox_url": f"https://sbx-{n:08d}.sandbox.example.net",
    }


def list_pages(pages: int, size: int) -> list[bytes]:
    """The replies of a list of `pages` pages; page k is asked for with ?nextToken=k*size."""
    out = []
    for page in range(pages):
        doc: dict = {"sandboxes": [sandbox_record(page * size + i) for i in range(size)]}
        if page + 1 < pages:
            doc["next_token"] = str((page + 1) * size)
        out.append(reply("200 OK", json.dumps(doc).encode()))
    return out


class Counters:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> dict:
        old = getattr(self, "values", None)
        self.values = {"connections": 0, "handshakes": 0, "requests": 0,
                       "bytes_in": 0, "bytes_out": 0, "server_cpu": 0.0}
        return old or dict(self.values)

    def add(self, **deltas: float) -> None:
        with self.lock:
            for k, v in deltas.items():
                self.values[k] += v

    def snapshot(self, reset: bool) -> dict:
        with self.lock:
            return self.reset() if reset else dict(self.values)


class Connection:
    def __init__(self, sock: socket.socket, server: "Server") -> None:
        self.sock = sock
        self.server = server
        self.buf = bytearray()
        self.scratch = bytearray(RECV_PIECE)
        self.requests = 0
        self.bytes_in = 0
        self.bytes_out = 0

    def recv_more(self) -> bool:
        data = self.sock.recv(RECV_PIECE)
        if not data:
            return False
        self.bytes_in += len(data)
        self.buf += data
        return True

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)
        self.bytes_out += len(data)

    def discard(self, length: int) -> None:
        """Reads and drops `length` body bytes, first from what is buffered."""
        take = min(length, len(self.buf))
        del self.buf[:take]
        length -= take
        view = memoryview(self.scratch)
        while length > 0:
            n = self.sock.recv_into(view, min(length, RECV_PIECE))
            if n == 0:
                raise ConnectionError("body cut short")
            self.bytes_in += n
            length -= n

    def read_line(self) -> bytes:
        while (i := self.buf.find(b"\r\n")) < 0:
            if not self.recv_more():
                raise ConnectionError("cut short")
        line = bytes(self.buf[:i])
        del self.buf[:i + 2]
        return line

    def discard_chunked(self) -> None:
        while True:
            size = int(self.read_line().split(b";")[0], 16)
            if size == 0:
                while self.read_line():
                    pass
                return
            self.discard(size)
            self.read_line()

    def serve(self) -> None:
        while True:
            while (end := self.buf.find(b"\r\n\r\n")) < 0:
                if not self.recv_more():
                    return
            head = bytes(self.buf[:end]).decode("latin-1")
            del self.buf[:end + 4]
            lines = head.split("\r\n")
            method, target, _version = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            if headers.get("expect", "").lower() == "100-continue":
                self.send(CONTINUE)
            if headers.get("transfer-encoding", "").lower() == "chunked":
                self.discard_chunked()
            else:
                self.discard(int(headers.get("content-length", "0")))
            self.requests += 1
            if self.server.log:
                print(f"{method} {target}", file=sys.stderr, flush=True)
            if target.split("?", 1)[0] == TUNNEL and "sec-websocket-key" in headers:
                self.tunnel(headers["sec-websocket-key"])
                return
            self.respond(method, target)
            if headers.get("connection", "").lower() == "close":
                return

    def respond(self, method: str, target: str) -> None:
        path = target.split("?", 1)[0]
        if path == INTROSPECT:
            self.send(KEY_SCOPE)
        elif path.startswith(PROJECT_PREFIX) and "/projects/" in path:
            self.send(PROJECT)
        elif path == FILES and method == "PUT":
            self.send(EMPTY_OK)
        elif path == FILES and method == "GET" and self.server.download:
            self.send_file(self.server.download)
        elif path.endswith(LIST_SUFFIX) and method == "GET" and self.server.pages:
            query = dict(p.partition("=")[::2] for p in target.partition("?")[2].split("&") if p)
            page = int(query.get("nextToken", "0")) // self.server.page_size
            self.send(self.server.pages[page] if page < len(self.server.pages) else NOT_FOUND)
        elif path == "/":
            self.send(EMPTY_OK)
        else:
            self.send(NOT_FOUND)

    def tunnel(self, key: str) -> None:
        """A tunnel whose far end sends the stream bytes, in binary messages, then closes."""
        accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
        self.send(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        left = self.server.stream_bytes
        frame = self.server.stream_frame
        while left >= STREAM_PIECE:
            self.send(frame)
            left -= STREAM_PIECE
        if left:
            self.send(bytes([0x82, 126]) + left.to_bytes(2, "big")
                      + self.server.stream_payload[:left])
        self.send(b"\x88\x02\x03\xe8")  # Close, 1000
        # What the client sends back (its Close) is read and dropped until it hangs up.
        self.sock.settimeout(30)
        while self.sock.recv_into(self.scratch):
            pass

    def send_file(self, name: str) -> None:
        with open(name, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self.send((f"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       f"Content-Length: {size}\r\n\r\n").encode())
            if isinstance(self.sock, ssl.SSLSocket):
                while data := f.read(RECV_PIECE):
                    self.send(data)
            else:
                self.bytes_out += self.sock.sendfile(f)


class Server:
    def __init__(self, args: argparse.Namespace) -> None:
        self.download = args.download
        self.page_size = args.list_page_size
        self.pages = list_pages(args.list_pages, args.list_page_size) if args.list_pages else []
        self.stream_bytes = args.stream_mib << 20
        # One binary message of 64 KiB (server messages are not masked), sent again and again.
        self.stream_payload = os.urandom(STREAM_PIECE)
        self.stream_frame = (bytes([0x82, 127]) + STREAM_PIECE.to_bytes(8, "big")
                             + self.stream_payload)
        self.log = args.log
        self.counters = Counters()
        self.open_connections = 0
        self.tls = None
        if args.cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.cert, args.key)

    def handle(self, sock: socket.socket) -> None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        handshakes = 0
        conn = None
        cpu_start = time.thread_time()
        try:
            if self.tls:
                sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                sock.do_handshake()
                handshakes = 1
            conn = Connection(sock, self)
            conn.serve()
        except (OSError, ValueError, ConnectionError):
            pass
        finally:
            sock.close()
            self.counters.add(connections=1, handshakes=handshakes,
                              requests=conn.requests if conn else 0,
                              bytes_in=conn.bytes_in if conn else 0,
                              bytes_out=conn.bytes_out if conn else 0,
                              server_cpu=time.thread_time() - cpu_start)
            with self.counters.lock:
                self.open_connections -= 1

    def serve(self, port: int) -> None:
        listener = socket.create_server(("127.0.0.1", port), backlog=128)
        while True:
            sock, _ = listener.accept()
            with self.counters.lock:
                self.open_connections += 1
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()

    def raw(self, port: int) -> None:
        """A plain TCP port that sends the stream bytes to each connection, then closes."""
        listener = socket.create_server(("127.0.0.1", port))
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=self.raw_send, args=(sock,), daemon=True).start()

    def raw_send(self, sock: socket.socket) -> None:
        cpu_start = time.thread_time()
        payload = self.stream_payload
        sent = 0
        try:
            with sock:
                left = self.stream_bytes
                while left > 0:
                    piece = payload[:min(left, STREAM_PIECE)]
                    sock.sendall(piece)
                    left -= len(piece)
                    sent += len(piece)
        except OSError:
            pass
        self.counters.add(connections=1, bytes_out=sent,
                          server_cpu=time.thread_time() - cpu_start)

    def control(self, port: int) -> None:
        listener = socket.create_server(("127.0.0.1", port))
        while True:
            sock, _ = listener.accept()
            with sock:
                data = b""
                while b"\r\n\r\n" not in data:
                    piece = sock.recv(4096)
                    if not piece:
                        break
                    data += piece
                target = data.split(b" ", 2)[1].decode() if data.count(b" ") >= 2 else "/"
                # A connection still being served adds its counters when it ends: the
                # client has exited, so its connections end as soon as the close is read.
                deadline = time.monotonic() + 2
                while self.open_connections > 0 and time.monotonic() < deadline:
                    time.sleep(0.0005)
                body = json.dumps(self.counters.snapshot("reset=1" in target)).encode()
                sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Connection: close\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(body), body))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--control-port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--download", help="file served by GET /api/v1/files")
    parser.add_argument("--log", action="store_true", help="print each request line")
    parser.add_argument("--stream-mib", type=int, default=1024,
                        help="MiB a tunnel or the raw port sends")
    parser.add_argument("--raw-port", type=int, help="plain TCP port that sends the stream")
    parser.add_argument("--list-pages", type=int, default=0,
                        help="pages of the sandbox list (GET .../sandboxes?nextToken=N)")
    parser.add_argument("--list-page-size", type=int, default=20, help="records per list page")
    args = parser.parse_args()
    server = Server(args)
    threading.Thread(target=server.control, args=(args.control_port,), daemon=True).start()
    if args.raw_port:
        threading.Thread(target=server.raw, args=(args.raw_port,), daemon=True).start()
    try:
        server.serve(args.port)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
