"""Sandbox proxy file endpoint for large and misbehaving bodies.

proxy.py keeps small files in memory. This module serves a file of a sandbox from
a file on disk, read and sent piece by piece (a 1 GiB download never sits in the
fake's memory), and can cut such a download midway or send it slowly:

    fake.files.serve(box_id, "/data/big.bin", "/tmp/big.bin")              # whole
    fake.files.serve(box_id, "/data/big.bin", "/tmp/big.bin", cut_at=4096) # reset after 4096 bytes
    fake.files.serve(box_id, "/data/big.bin", "/tmp/big.bin", piece=1024, delay=0.05)  # slow

The reply declares the full Content-Length in every case, so a cut body is visibly short.
Uploads larger than the server's recording limit are counted and hashed without
being kept (server.py), so large uploads need nothing here.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Iterator

from .server import Reply, Router


class FileService:
    def __init__(self, platform: Any):
        self.platform = platform
        self._lock = threading.Lock()
        self.disk_files: dict[tuple[str, str], tuple] = {}

    def register(self, router: Router) -> None:
        pass  # the proxy's file route asks disk_reply first

    # -- scripting ---------------------------------------------------------
    def serve(self, sandbox: str, path: str, disk_path: str, *, cut_at: int | None = None,
              piece: int = 1 << 20, delay: float = 0.0, status: int = 200) -> None:
        box = self.platform.sandboxes.get(sandbox)
        with self._lock:
            self.disk_files[(box.sandbox_id, path)] = (disk_path, cut_at, piece, delay, status)

    # -- answers -----------------------------------------------------------
    def disk_reply(self, box: Any, path: str) -> Reply | None:
        """The reply for a file served from disk, or None when the path is not one."""
        with self._lock:
            entry = self.disk_files.get((box.sandbox_id, path))
        if entry is None:
            return None
        disk_path, cut_at, piece, delay, status = entry
        size = os.path.getsize(disk_path)
        return Reply(status=status, chunks=_read_pieces(disk_path, piece, cut_at),
                     chunk_delay=delay, framing="close", truncate=cut_at is not None,
                     content_type="application/octet-stream",
                     headers=[("Content-Length", str(size))])


def _read_pieces(disk_path: str, piece: int, cut_at: int | None) -> Iterator[bytes]:
    sent = 0
    with open(disk_path, "rb") as f:
        while cut_at is None or sent < cut_at:
            want = piece if cut_at is None else min(piece, cut_at - sent)
            data = f.read(want)
            if not data:
                return
            sent += len(data)
            yield data
