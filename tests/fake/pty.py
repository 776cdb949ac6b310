"""The sandbox proxy's PTY sessions: create, list and delete over HTTP, and the PTY
WebSocket (GET /api/v1/pty/{id}/ws?token=...).

A session runs its command for real under a pseudo-terminal of this machine (Python's
pty module), sized as created and resized by the client's resize frames; when the program
ends, the exit frame carries its status (128 + signal for a signal) and a Close follows.
With `raw` set to a script, the WebSocket is handed to it on a bare socket instead
(`rawws.takeover`), for a peer that misbehaves on purpose.
With `mode = "echo"` a session runs nothing and sends back each data frame it receives;
its exit comes from `end_session()`.

Frames from the client are recorded per session (`frames`, `resizes`), so tests can check
that the ready frame came first and which sizes reached the peer.
"""

from __future__ import annotations

import asyncio
import fcntl
import itertools
import os
import pty
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
from dataclasses import dataclass, field
from typing import Any

from . import rawws
from .server import HttpError, Reply, Request, Router, json_reply
from .wspeer import Relay, WsPeer


@dataclass
class PtySession:
    session_id: str
    token: str
    sandbox_id: str
    command: str
    args: list[str]
    env: dict[str, str]
    working_dir: str | None
    rows: int
    cols: int
    created_at: str
    status: str = "running"
    clients: int = 0
    frames: list[bytes] = field(default_factory=list)
    resizes: list[tuple[int, int]] = field(default_factory=list)  # (cols, rows)
    proc: subprocess.Popen | None = None
    master: int | None = None
    exit_status: int | None = None
    echo_exit: Any = None  # asyncio.Future in echo mode
    ws: Any = None  # the attached client's connection


class PtyService:
    def __init__(self, platform: Any, peer: WsPeer):
        self.platform = platform
        self.peer = peer
        self.mode = "shell"  # or "echo"
        self.list_tokens = False  # whether the listing shows each session's token
        self.raw: Any = None  # a rawws script that takes over every session's WebSocket
        self.raw_rcvbuf: int | None = None  # its socket's receive buffer size
        self.sessions: dict[str, PtySession] = {}
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        peer.route("pty", self._session_ws)

    def register(self, router: Router) -> None:
        auth = self.platform.authed
        router.add("POST", "/api/v1/pty", auth(self.create))
        router.add("GET", "/api/v1/pty", auth(self.list))
        router.add("DELETE", "/api/v1/pty/{session_id}", auth(self.delete))
        # The token in the query is the session's credential; no bearer is needed.
        router.add("GET", "/api/v1/pty/{session_id}/ws", self.open_ws)

    # -- scripting -----------------------------------------------------------
    def add(self, sandbox_id: str, command: str = "/bin/sh", token: str | None = None,
            session_id: str | None = None) -> PtySession:
        n = next(self._ids)
        s = PtySession(
            session_id=session_id or f"pty-{n}", token=token or f"tok-{n}-{os.urandom(8).hex()}",
            sandbox_id=sandbox_id, command=command, args=[], env={}, working_dir=None,
            rows=24, cols=80, created_at=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        )
        with self._lock:
            self.sessions[s.session_id] = s
        return s

    def end_session(self, session_id: str, status: int) -> None:
        """Echo mode: end the session with this exit status."""
        s = self.sessions[session_id]
        if s.echo_exit is not None and not s.echo_exit.done():
            s.echo_exit.get_loop().call_soon_threadsafe(s.echo_exit.set_result, status)

    def drop(self, session_id: str) -> None:
        """Cut the attached client's connection without a Close."""
        ws = self.sessions[session_id].ws
        if ws is not None:
            ws.loop.call_soon_threadsafe(ws.transport.abort)

    def stop(self) -> None:
        for s in list(self.sessions.values()):
            self._kill(s)

    # -- HTTP side -----------------------------------------------------------
    def create(self, req: Request) -> Reply:
        box = self.platform.proxy.target(req)
        body = req.json()
        if not isinstance(body, dict) or not isinstance(body.get("command"), str):
            raise HttpError(400, "command is required")
        s = self.add(box.sandbox_id, body["command"])
        s.args = [str(a) for a in body.get("args", [])]
        s.env = {str(k): str(v) for k, v in (body.get("env") or {}).items()}
        s.working_dir = body.get("working_dir")
        s.rows = int(body.get("rows", 24))
        s.cols = int(body.get("cols", 80))
        return json_reply({"session_id": s.session_id, "token": s.token, "status": s.status})

    def list(self, req: Request) -> Reply:
        box = self.platform.proxy.target(req)
        out = []
        for s in self.sessions.values():
            if s.sandbox_id != box.sandbox_id:
                continue
            entry = {"session_id": s.session_id, "command": s.command, "args": s.args,
                     "status": s.status, "client_count": s.clients, "created_at": s.created_at}
            if self.list_tokens:
                entry["token"] = s.token
            out.append(entry)
        return json_reply({"sessions": out})

    def delete(self, req: Request, session_id: str) -> Reply:
        self.platform.proxy.target(req)
        with self._lock:
            s = self.sessions.pop(session_id, None)
        if s is None:
            raise HttpError(404, f"session {session_id} not found")
        self._kill(s)
        return json_reply({"deleted": session_id})

    def open_ws(self, req: Request, session_id: str) -> Reply:
        self.platform.proxy.target(req)
        s = self.sessions.get(session_id)
        if s is None:
            raise HttpError(404, f"session {session_id} not found")
        if req.q("token") != s.token or req.header("X-PTY-Token") != s.token:
            raise HttpError(401, "invalid PTY token")
        if s.status != "running":
            raise HttpError(410, f"session {session_id} has ended")
        if self.raw is not None:
            return rawws.takeover(self.raw, self.raw_rcvbuf)
        return self.peer.upgrade(f"pty/{session_id}")

    # -- WebSocket side ------------------------------------------------------
    async def _session_ws(self, ws: Any, relay: Relay) -> None:
        session_id = ws.path.split("?", 1)[0].strip("/").split("/")[1]
        s = self.sessions.get(session_id)
        if s is None:
            await ws.close(1008, "no such session")
            return
        s.clients += 1
        s.ws = ws
        try:
            if self.mode == "echo":
                await self._echo(ws, s)
            else:
                await self._shell(ws, s)
        finally:
            s.clients -= 1
            s.ws = None

    def _record(self, s: PtySession, frame: bytes) -> None:
        s.frames.append(frame)
        if frame[:1] == b"\x01" and len(frame) == 5:
            cols, rows = struct.unpack(">HH", frame[1:5])
            s.resizes.append((cols, rows))
            s.cols, s.rows = cols, rows
            if s.master is not None:
                fcntl.ioctl(s.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    async def _finish(self, ws: Any, s: PtySession, status: int) -> None:
        s.status = "exited"
        s.exit_status = status
        try:
            await ws.send(b"\x03" + struct.pack(">i", status))
            await ws.close()
        except Exception:
            pass

    async def _echo(self, ws: Any, s: PtySession) -> None:
        loop = asyncio.get_running_loop()
        s.echo_exit = loop.create_future()

        async def inbound() -> None:
            async for message in ws:
                if isinstance(message, str):
                    continue
                self._record(s, message)
                if message[:1] == b"\x00":
                    await ws.send(message)
                elif message[:1] == b"\x01" and len(message) == 5:
                    cols, rows = struct.unpack(">HH", message[1:5])
                    await ws.send(b"\x00" + f"[resize {cols}x{rows}]\r\n".encode())

        reader = asyncio.ensure_future(inbound())
        done, _ = await asyncio.wait({reader, s.echo_exit}, return_when=asyncio.FIRST_COMPLETED)
        if s.echo_exit in done:
            await self._finish(ws, s, s.echo_exit.result())
        reader.cancel()

    def _spawn(self, s: PtySession) -> None:
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", s.rows, s.cols, 0, 0))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tempfile.gettempdir(),
               "PS1": "$ "}
        env.update(s.env)
        cwd = s.working_dir if s.working_dir and os.path.isdir(s.working_dir) else tempfile.gettempdir()
        program = shutil.which(s.command) or s.command

        def controlling_tty() -> None:
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        s.proc = subprocess.Popen([program, *s.args], stdin=slave, stdout=slave, stderr=slave,
                                  env=env, cwd=cwd, preexec_fn=controlling_tty, close_fds=True)
        os.close(slave)
        s.master = master

    async def _shell(self, ws: Any, s: PtySession) -> None:
        if s.proc is None:
            try:
                self._spawn(s)
            except OSError as e:
                await ws.send(b"\x00" + f"cannot run {s.command}: {e}\r\n".encode())
                await self._finish(ws, s, 127)
                return
        loop = asyncio.get_running_loop()
        output: asyncio.Queue[bytes | None] = asyncio.Queue()
        master = s.master
        assert master is not None

        def readable() -> None:
            try:
                data = os.read(master, 1 << 16)
            except OSError:
                data = b""
            if not data:
                loop.remove_reader(master)
            output.put_nowait(data or None)

        loop.add_reader(master, readable)

        async def inbound() -> None:
            async for message in ws:
                if isinstance(message, str):
                    continue
                self._record(s, message)
                if message[:1] == b"\x00" and len(message) > 1:
                    os.write(master, message[1:])

        reader = asyncio.ensure_future(inbound())
        try:
            while True:
                getter = asyncio.ensure_future(output.get())
                done, _ = await asyncio.wait({getter, reader}, return_when=asyncio.FIRST_COMPLETED)
                if getter not in done:
                    getter.cancel()
                    return  # the client went away; the program keeps running
                data = getter.result()
                if data is None:
                    break
                await ws.send(b"\x00" + data)
            proc = s.proc
            assert proc is not None
            code = await loop.run_in_executor(None, proc.wait)
            os.close(master)
            s.master = None
            await self._finish(ws, s, code if code >= 0 else 128 - code)
        finally:
            if s.master is not None:
                loop.remove_reader(master)
            reader.cancel()

    def _kill(self, s: PtySession) -> None:
        if s.proc is not None and s.proc.poll() is None:
            try:
                os.killpg(s.proc.pid, signal.SIGKILL)
            except OSError:
                pass
