"""Sandbox proxy: kill and restart of a process, by PID or managed-process name.

Starting, listing and reading processes are in proxy.py; this module adds the two
actions on one process:

    DELETE /api/v1/processes/{ref}           kill (a managed process is stopped)
    POST   /api/v1/processes/{ref}/restart   restart a managed process (new PID)
"""

from __future__ import annotations

import itertools
import threading
from typing import Any

from .server import HttpError, Reply, Request, Router, json_reply


class ProcessControl:
    def __init__(self, platform: Any):
        self.platform = platform
        self._pids = itertools.count(5000)
        self._lock = threading.Lock()

    def register(self, router: Router) -> None:
        auth = self.platform.authed
        router.add("DELETE", "/api/v1/processes/{ref}", auth(self.kill))
        router.add("POST", "/api/v1/processes/{ref}/restart", auth(self.restart))

    # -- scripting ---------------------------------------------------------
    def add(self, sandbox: str, pid: int, command: str, args: list[Any] | None = None, *,
            status: str = "running", managed: dict | None = None, **extra: Any) -> dict:
        """Put a process into a sandbox's table; `managed` is the managed member as sent."""
        info: dict[str, Any] = {"pid": pid, "status": status, "command": command,
                                "args": list(args or []), **extra}
        if managed is not None:
            info["managed"] = managed
        self.platform.sandboxes.get(sandbox).processes.append(info)
        return info

    # -- routes ------------------------------------------------------------
    @staticmethod
    def _find(box: Any, ref: str) -> dict:
        for p in box.processes:
            if str(p.get("pid")) == ref or (p.get("managed") or {}).get("name") == ref:
                return p
        raise HttpError(404, f"process {ref} not found")

    def kill(self, req: Request, ref: str) -> Reply:
        box = self.platform.proxy.target(req)
        with self._lock:
            proc = self._find(box, ref)
            if proc.get("managed"):
                proc["status"] = "stopped"
                proc["managed"]["status"] = "stopped"
            else:
                box.processes.remove(proc)
        return Reply(status=204)

    def restart(self, req: Request, ref: str) -> Reply:
        box = self.platform.proxy.target(req)
        with self._lock:
            proc = self._find(box, ref)
            managed = proc.get("managed")
            if not managed:
                raise HttpError(409, f"process {ref} is not managed")
            proc["pid"] = next(self._pids)
            proc["status"] = "running"
            managed["status"] = "running"
            managed["restart_count"] = int(managed.get("restart_count") or 0) + 1
            return json_reply(proc)
