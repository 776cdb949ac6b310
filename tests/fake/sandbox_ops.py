"""Control plane: live copies, file-system mounts, the archive and long sandbox lists.

    POST   {prefix}/sandboxes/{ident}/copy?times=N     live copies of a running sandbox
    POST   {prefix}/sandboxes/{ident}/file_systems     {"file_system_id", "mount_path"}
    DELETE {prefix}/sandboxes/{ident}/file_systems     {"mount_path"}
    GET    {prefix}/archived-sandboxes                 {"sandboxes": [...]}
    GET    {prefix}/archived-sandboxes/{ident}

`serve_pages` answers the sandbox list with generated pages: many pages cost
nothing to keep, and `pages=None` never ends, so a client's page limit is reached
in a few seconds. Port changes (PATCH of the record) are in sandboxes.py.
"""

from __future__ import annotations

import threading
from typing import Any

from .server import HttpError, Reply, Request, Router, json_reply

PAGE_STYLES = ("next_token", "nextCursor", "pagination.next_token", "pagination.next", "paginator.next")


class SandboxOps:
    def __init__(self, platform: Any):
        self.platform = platform
        self.archived: list[dict] = []
        self.file_systems: set[str] | None = None  # registered ids; None accepts any
        self.copy_status = "running"
        self._lock = threading.Lock()

    def register(self, router: Router) -> None:
        auth = self.platform.authed
        for prefix in ("/v1/namespaces/{namespace}", ""):
            router.add("POST", f"{prefix}/sandboxes/{{ident}}/copy", auth(self.copy))
            router.add("POST", f"{prefix}/sandboxes/{{ident}}/file_systems", auth(self.attach))
            router.add("DELETE", f"{prefix}/sandboxes/{{ident}}/file_systems", auth(self.detach))
            router.add("GET", f"{prefix}/archived-sandboxes", auth(self.list_archived))
            router.add("GET", f"{prefix}/archived-sandboxes/{{ident}}", auth(self.read_archived))

    # -- scripting ---------------------------------------------------------
    def archive(self, sandbox_id: str, **fields: Any) -> dict:
        record = {"sandbox_id": sandbox_id, "archived_at": "2026-01-02T00:00:00Z", **fields}
        with self._lock:
            self.archived.append(record)
        return record

    def serve_pages(self, pages: int | None, per_page: int = 100, style: str = "next_token",
                    status: str = "running") -> None:
        """Answer GET sandboxes with `pages` generated pages (None: without end)."""
        assert style in PAGE_STYLES

        def page(req: Request) -> Reply:
            token = (req.q("nextToken") or req.q("cursor") or req.q("next") or req.q("page") or "0")
            n = int(token)
            items = [{"sandbox_id": f"sbx{n:08d}x{i:04d}", "name": f"p{n}-{i}", "status": status,
                      "image": "img", "resources": {"cpus": 1, "memory_mb": 512, "disk_mb": 1024},
                      "created_at": None}
                     for i in range(per_page)]
            doc: dict[str, Any] = {"sandboxes": items}
            if pages is None or n + 1 < pages:
                nxt = str(n + 1)
                if style == "next_token":
                    doc["next_token"] = nxt
                elif style == "nextCursor":
                    doc["nextCursor"] = nxt
                elif style == "pagination.next_token":
                    doc["pagination"] = {"next_token": nxt}
                elif style == "pagination.next":
                    doc["pagination"] = {"next": f"{req.path}?page={nxt}"}
                else:
                    doc["paginator"] = {"next": nxt}
            return json_reply(doc)

        for prefix in ("/v1/namespaces/{namespace}", ""):
            self.platform.script("GET", f"{prefix}/sandboxes", page)

    # -- routes ------------------------------------------------------------
    def _box(self, ident: str) -> Any:
        box = self.platform.sandboxes.find(ident)
        if box is None:
            raise HttpError(404, f"sandbox {ident} not found")
        return box

    def copy(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        box = self._box(ident)
        try:
            times = int(req.q("times") or "1")
        except ValueError:
            raise HttpError(400, "times must be a number")
        if box.status != "running":
            return json_reply({"source_sandbox_id": box.sandbox_id, "sandboxes": []}, status=409)
        copies = []
        for _ in range(times):
            made = self.platform.sandboxes.add(status="running", image=box.image)
            copies.append({"sandbox_id": made.sandbox_id, "status": self.copy_status})
        return json_reply({"source_sandbox_id": box.sandbox_id, "sandboxes": copies})

    def _mount_body(self, req: Request, *keys: str) -> dict:
        try:
            body = req.json()
        except ValueError:
            raise HttpError(400, "body is not JSON")
        if not isinstance(body, dict) or any(not isinstance(body.get(k), str) for k in keys):
            raise HttpError(400, f"body must hold {', '.join(keys)}")
        if not body["mount_path"].startswith("/"):
            raise HttpError(400, "mount_path must be absolute")
        return body

    def attach(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        box = self._box(ident)
        body = self._mount_body(req, "file_system_id", "mount_path")
        if self.file_systems is not None and body["file_system_id"] not in self.file_systems:
            raise HttpError(404, f"file system {body['file_system_id']} not found")
        with self._lock:
            if any(m["mount_path"] == body["mount_path"] for m in box.file_systems):
                raise HttpError(409, f"a file system is already mounted at {body['mount_path']}")
            box.file_systems = box.file_systems + [
                {"file_system_id": body["file_system_id"], "mount_path": body["mount_path"]}]
        return json_reply(box.record())

    def detach(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        box = self._box(ident)
        body = self._mount_body(req, "mount_path")
        with self._lock:
            kept = [m for m in box.file_systems if m["mount_path"] != body["mount_path"]]
            if len(kept) == len(box.file_systems):
                raise HttpError(404, f"nothing is mounted at {body['mount_path']}")
            box.file_systems = kept
        return json_reply(box.record())

    def list_archived(self, req: Request, namespace: str | None = None) -> Reply:
        with self._lock:
            return json_reply({"sandboxes": list(self.archived)})

    def read_archived(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        with self._lock:
            for record in self.archived:
                if ident in (record.get("sandbox_id"), record.get("name")):
                    return json_reply(record)
        raise HttpError(404, f"archived sandbox {ident} not found")
