"""The sandbox proxy's TCP tunnel: GET /api/v1/tunnels/tcp?port=N upgraded to WebSocket.

Each connection is bridged to a TCP backend standing in for port N inside the sandbox:
a port registered with `backend()` (or one of the small servers `echo_server()` and
`send_then_half_close()` start), else 127.0.0.1:N itself, so that a try by hand can reach
any local server. Binary messages carry the bytes; the client's Close is passed on as a
half-close of the backend, and the fake's own Close follows once the backend has finished
sending. `drop_after_first_message()` makes the proxy cut the connection without a Close.
With `raw` set to a script, each upgrade is handed to it on a bare socket instead
(`rawws.takeover`).
"""

from __future__ import annotations

import asyncio
import socket
import threading
from typing import Any

from . import rawws
from .server import HttpError, Reply, Request, Router
from .wspeer import Relay, WsPeer, wait_event


class TunnelService:
    def __init__(self, platform: Any, peer: WsPeer):
        self.platform = platform
        self.peer = peer
        self.backends: dict[int, tuple[str, int]] = {}
        self.drop_ports: set[int] = set()
        self.connections = 0  # upgrades handled
        self.raw: Any = None  # a rawws script that takes over every upgrade
        self._servers: list[socket.socket] = []
        peer.route("tunnel", self._bridge)

    def register(self, router: Router) -> None:
        router.add("GET", "/api/v1/tunnels/tcp", self.platform.authed(self.open_tunnel))

    # -- scripting -----------------------------------------------------------
    def backend(self, remote_port: int, host: str, port: int) -> None:
        self.backends[remote_port] = (host, port)

    def drop_after_first_message(self, remote_port: int) -> None:
        self.drop_ports.add(remote_port)

    def echo_server(self, remote_port: int) -> int:
        """A backend that sends back what it reads and half-closes after the client did."""

        def serve(conn: socket.socket) -> None:
            with conn:
                while data := conn.recv(1 << 16):
                    conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)

        return self._start_backend(remote_port, serve)

    def send_then_half_close(self, remote_port: int, data: bytes) -> int:
        """A backend that sends `data`, half-closes, and then reads until the client is done."""

        def serve(conn: socket.socket) -> None:
            with conn:
                conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(1 << 16):
                    pass

        return self._start_backend(remote_port, serve)

    def _start_backend(self, remote_port: int, serve: Any) -> int:
        # Not socket.create_server, which sets SO_REUSEADDR (see server.py).
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        self._servers.append(listener)

        def accept() -> None:
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=serve, args=(conn,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        port = listener.getsockname()[1]
        self.backend(remote_port, "127.0.0.1", port)
        return port

    def stop(self) -> None:
        for s in self._servers:
            s.close()

    # -- HTTP side -----------------------------------------------------------
    def open_tunnel(self, req: Request) -> Reply:
        self.platform.proxy.target(req)
        port = req.q("port")
        if port is None or not port.isdigit() or not 1 <= int(port) <= 65535:
            raise HttpError(400, "port query parameter must be a TCP port")
        if (req.header("Upgrade") or "").lower() != "websocket":
            raise HttpError(426, "websocket upgrade required")
        self.connections += 1
        if self.raw is not None:
            return rawws.takeover(self.raw)
        return self.peer.upgrade("tunnel", hold_close=True)

    # -- WebSocket side ------------------------------------------------------
    async def _bridge(self, ws: Any, relay: Relay) -> None:
        remote_port = int(ws.path.split("port=", 1)[1].split("&", 1)[0])
        host, port = self.backends.get(remote_port, ("127.0.0.1", remote_port))
        try:
            reader, writer = await asyncio.open_connection(host, port)
        except OSError:
            relay.release_close()
            await ws.close(1011, "backend refused")
            return
        received = 0

        async def to_backend() -> None:
            nonlocal received
            try:
                async for message in ws:
                    if isinstance(message, str):
                        await ws.close(1003, "text is not part of the tunnel protocol")
                        return
                    writer.write(message)
                    await writer.drain()
                    received += 1
                    if remote_port in self.drop_ports:
                        ws.transport.abort()
                        return
            except Exception:
                pass

        async def client_half_close() -> None:
            await wait_event(relay.client_closed)
            while received < relay.data_frames_before_close:
                await asyncio.sleep(0.005)
            if writer.can_write_eof():
                writer.write_eof()

        async def to_client() -> None:
            try:
                while data := await reader.read(1 << 16):
                    await ws.send(data)
            except Exception:
                pass

        inbound = asyncio.ensure_future(to_backend())
        watcher = asyncio.ensure_future(client_half_close())
        await to_client()
        # The backend has finished sending: let the client's Close through, or close first.
        relay.release_close()
        if not relay.client_closed.is_set():
            await ws.close()
        await inbound
        watcher.cancel()
        writer.close()
