"""WebSocket side of the fake sandbox proxy, written with python3-websockets.

The fake platform is one http.server on one port. A route that upgrades to WebSocket
(the PTY and tunnel endpoints) answers with `upgrade(...)`: the HTTP handler then hands
the connection to a websockets server that runs on a private port of 127.0.0.1 in an
asyncio loop of its own, replaying the request head and relaying the bytes both ways.
So qm sees one address, and every WebSocket frame it receives was written by websockets,
an implementation no one here wrote.

The relay also stands in for the proxy's closing rule: when a service asks for it
(`Relay.hold_close`), a Close from the client is held back until the service has finished
sending (`Relay.release_close()`), as the sandbox proxy delays its own Close until the
sandbox side is done.
"""

from __future__ import annotations

import asyncio
import itertools
import socket
import sys
import threading
from typing import Any, Awaitable, Callable

try:
    import websockets
except ImportError:  # Debian's package, when a non-system Python runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets  # noqa: E402

from .server import Reply, Request

RELAY_HEADER = "X-Fake-Relay"

WsHandler = Callable[[Any, "Relay"], Awaitable[None]]


class Relay:
    """One relayed connection, shared by the HTTP thread and the websockets handler."""

    def __init__(self, hold_close: bool):
        self.hold_close = hold_close
        self.client_closed = threading.Event()  # a Close from the client reached the relay
        self.data_frames_before_close = 0
        self._release = threading.Event()

    def release_close(self) -> None:
        self._release.set()


class WsPeer:
    """The private websockets server: path -> handler(websocket, relay)."""

    def __init__(self) -> None:
        self._handlers: dict[str, WsHandler] = {}
        self._relays: dict[str, Relay] = {}
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: Any = None
        self._thread: threading.Thread | None = None
        self.port = 0

    def route(self, name: str, handler: WsHandler) -> None:
        self._handlers[name] = handler

    # -- lifecycle (started on the first upgrade) ----------------------------
    def _ensure_started(self) -> None:
        with self._lock:
            if self._thread is not None:
                return
            ready = threading.Event()

            def run() -> None:
                loop = asyncio.new_event_loop()
                self._loop = loop
                asyncio.set_event_loop(loop)

                async def start() -> None:
                    self._server = await websockets.serve(
                        self._dispatch, "127.0.0.1", 0, max_size=None, max_queue=4,
                        ping_interval=None, compression=None,
                        reuse_address=False,  # see server.py
                    )
                    self.port = self._server.sockets[0].getsockname()[1]
                    ready.set()

                loop.run_until_complete(start())
                loop.run_forever()

            self._thread = threading.Thread(target=run, name="fake-ws", daemon=True)
            self._thread.start()
            # However long a loaded machine takes to start it: a relay to port 0 is refused.
            while not ready.wait(0.5):
                if not self._thread.is_alive():
                    raise RuntimeError("the fake's WebSocket server did not start")

    def stop(self) -> None:
        loop = self._loop
        if loop is None:
            return

        async def shut() -> None:
            if self._server is not None:
                self._server.close()
                await self._server.wait_closed()

        try:
            asyncio.run_coroutine_threadsafe(shut(), loop).result(5)
        except Exception:
            pass
        loop.call_soon_threadsafe(loop.stop)
        if self._thread:
            self._thread.join(timeout=5)

    async def _dispatch(self, ws: Any, path: str) -> None:
        name = path.split("?", 1)[0].lstrip("/").split("/", 1)[0]
        relay_id = ws.request_headers.get(RELAY_HEADER, "")
        with self._lock:
            relay = self._relays.pop(relay_id, None) or Relay(False)
        handler = self._handlers.get(name)
        try:
            if handler is not None:
                await handler(ws, relay)
        finally:
            relay.release_close()

    # -- the HTTP side -------------------------------------------------------
    def upgrade(self, route: str, hold_close: bool = False) -> Reply:
        """The reply of an HTTP route that hands its connection to `route`'s handler."""
        return Reply(status=101, takeover=lambda handler, req: self._relay(handler, req, route, hold_close))

    def _relay(self, handler: Any, req: Request, route: str, hold_close: bool) -> None:
        self._ensure_started()
        relay = Relay(hold_close)
        relay_id = str(next(self._ids))
        with self._lock:
            self._relays[relay_id] = relay
        client = handler.connection
        upstream = socket.create_connection(("127.0.0.1", self.port))
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        target = f"/{route}"
        if req.raw_query:
            target += "?" + req.raw_query
        head = [f"GET {target} HTTP/1.1"]
        head += [f"{k}: {v}" for k, v in req.headers]
        head.append(f"{RELAY_HEADER}: {relay_id}")
        upstream.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))

        def down() -> None:  # websockets -> qm
            try:
                while True:
                    data = upstream.recv(1 << 16)
                    if not data:
                        break
                    client.sendall(data)
            except OSError:
                pass
            try:
                client.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=down, daemon=True)
        t.start()
        self._up(handler.rfile, upstream, relay)
        t.join()
        upstream.close()

    @staticmethod
    def _up(rfile: Any, upstream: socket.socket, relay: Relay) -> None:
        """qm -> websockets, frame by frame, holding a Close back when asked."""
        pending = b""
        remaining = 0  # bytes of the current frame still to pass on
        released = False
        try:
            while True:
                data = rfile.read1(1 << 16)
                if not data:
                    break
                pending += data
                while pending:
                    if remaining:
                        n = min(remaining, len(pending))
                        upstream.sendall(pending[:n])
                        pending = pending[n:]
                        remaining -= n
                        continue
                    if len(pending) < 2:
                        break
                    b0, b1 = pending[0], pending[1]
                    size = b1 & 0x7F
                    header = 2 + (2 if size == 126 else 8 if size == 127 else 0) + (4 if b1 & 0x80 else 0)
                    if len(pending) < header:
                        break
                    if size == 126:
                        size = int.from_bytes(pending[2:4], "big")
                    elif size == 127:
                        size = int.from_bytes(pending[2:10], "big")
                    opcode = b0 & 0x0F
                    if opcode in (1, 2) and b0 & 0x80:
                        relay.data_frames_before_close += 1
                    if opcode == 8 and relay.hold_close and not released:
                        relay.client_closed.set()
                        relay._release.wait(30)
                        released = True
                    remaining = header + size
        except OSError:
            pass
        try:
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass


async def wait_event(event: threading.Event) -> None:
    """Awaits a threading.Event without blocking the loop."""
    while not event.is_set():
        await asyncio.sleep(0.005)
