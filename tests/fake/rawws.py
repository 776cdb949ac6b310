"""A WebSocket peer on the bare socket of an upgrade, for what python3-websockets will not
do: stop reading (it reads and answers every control frame by itself) or put frames in an
exact order against the client's.

A service hands its upgrade to `takeover(script)`: the reply is written here, then
`script(peer)` runs on the HTTP handler's thread and owns the connection until it returns.
"""

from __future__ import annotations

import base64
import fcntl
import hashlib
import socket
import struct
import termios
from typing import Any, Callable

from .server import Reply, Request

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

PING, PONG, CLOSE, BINARY, TEXT = 0x9, 0xA, 0x8, 0x2, 0x1


class RawPeer:
    def __init__(self, sock: socket.socket, rfile: Any, request: Request):
        self.sock = sock
        self.rfile = rfile
        self.request = request

    def send(self, opcode: int, payload: bytes = b"") -> None:
        """One unmasked final frame."""
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 1 << 16:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        self.sock.sendall(head + payload)

    def recv(self) -> tuple[int, bytes]:
        """The next frame from the client (opcode, unmasked payload); (-1, b"") at the end."""
        head = self.rfile.read(2)
        if len(head) < 2:
            return -1, b""
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.rfile.read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.rfile.read(8))[0]
        mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
        data = self.rfile.read(n)
        return head[0] & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(data))

    def unread(self) -> int:
        """Bytes from the client waiting in this side's receive buffer."""
        return struct.unpack("i", fcntl.ioctl(self.sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def takeover(script: Callable[[RawPeer], None], rcvbuf: int | None = None) -> Reply:
    """The 101 reply of a route whose connection `script` then speaks on."""

    def run(handler: Any, req: Request) -> None:
        sock = handler.connection
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        key = req.header("Sec-WebSocket-Key") or ""
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        try:
            script(RawPeer(sock, handler.rfile, req))
        except OSError:
            pass

    return Reply(status=101, takeover=run)
