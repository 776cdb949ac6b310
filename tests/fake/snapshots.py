"""Control plane: snapshots (checkpoints) of sandboxes.

    POST   {prefix}/sandboxes/{ident}/snapshot   take one; optional {"snapshot_type": ...}
    GET    {prefix}/snapshots                    {"snapshots": [...]}
    GET    {prefix}/snapshots/{snapshot_id}      one record
    DELETE {prefix}/snapshots/{snapshot_id}

A snapshot holds a queue of statuses like a sandbox: the create reply and every
GET take the head, until only the last is left. The default queue is
in_progress, in_progress, completed.
"""

from __future__ import annotations

import itertools
import threading
from dataclasses import dataclass, field
from typing import Any

from .server import HttpError, Reply, Request, Router, json_reply

CREATE_STATUSES = ["in_progress", "in_progress", "completed"]


@dataclass
class Snapshot:
    snapshot_id: str
    sandbox_id: str
    statuses: list[str]
    snapshot_type: str = "filesystem"
    base_image: str | None = None
    size_bytes: Any = 1572864
    # What registering the snapshot as an image reads.
    snapshot_uri: Any = None
    rootfs_disk_bytes: Any = 10737418240
    created_at: Any = "2026-01-01T00:00:00Z"
    error: str | None = None
    extra: dict = field(default_factory=dict)

    def take_status(self) -> str:
        status = self.statuses[0]
        if len(self.statuses) > 1:
            self.statuses.pop(0)
        return status

    def record(self, status: str | None = None) -> dict:
        doc: dict[str, Any] = {
            "snapshot_id": self.snapshot_id,
            "sandbox_id": self.sandbox_id,
            "status": status if status is not None else self.statuses[0],
            "snapshot_type": self.snapshot_type,
            "size_bytes": self.size_bytes,
            "snapshot_uri": self.snapshot_uri or f"s3://snapshots/{self.snapshot_id}",
            "rootfs_disk_bytes": self.rootfs_disk_bytes,
            "created_at": self.created_at,
        }
        if self.base_image is not None:
            doc["base_image"] = self.base_image
        if self.error is not None:
            doc["error"] = self.error
        doc.update(self.extra)
        return doc


class SnapshotService:
    def __init__(self, platform: Any):
        self.platform = platform
        self.snapshots: dict[str, Snapshot] = {}
        self.create_statuses = list(CREATE_STATUSES)
        self._plans: list[dict] = []
        self._ids = itertools.count(1)
        self._lock = threading.RLock()

    def register(self, router: Router) -> None:
        auth = self.platform.authed
        for prefix in ("/v1/namespaces/{namespace}", ""):
            router.add("POST", f"{prefix}/sandboxes/{{ident}}/snapshot", auth(self.create))
            router.add("GET", f"{prefix}/snapshots", auth(self.list))
            router.add("GET", f"{prefix}/snapshots/{{sid}}", auth(self.read))
            router.add("DELETE", f"{prefix}/snapshots/{{sid}}", auth(self.delete))

    # -- scripting ---------------------------------------------------------
    def add(self, snapshot_id: str, sandbox_id: str = "box1", status: str = "completed",
            **fields: Any) -> Snapshot:
        with self._lock:
            snap = Snapshot(snapshot_id, sandbox_id, [status], **fields)
            self.snapshots[snapshot_id] = snap
            return snap

    def script_create(self, *statuses: str, snapshot_id: str | None = None, **fields: Any) -> None:
        """The next snapshot taken shows these statuses (and id and fields)."""
        self._plans.append({"statuses": list(statuses), "snapshot_id": snapshot_id, **fields})

    # -- routes ------------------------------------------------------------
    def create(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        box = self.platform.sandboxes.find(ident)
        if box is None:
            raise HttpError(404, f"sandbox {ident} not found")
        if box.status != "running":
            raise HttpError(409, f"sandbox {ident} is {box.status}, not running")
        kind = "filesystem"
        if req.body:
            try:
                kind = req.json()["snapshot_type"]
            except (ValueError, KeyError, TypeError):
                raise HttpError(400, "body must be an object with snapshot_type")
            if kind not in ("memory", "filesystem"):
                raise HttpError(400, f"unknown snapshot_type {kind!r}")
        with self._lock:
            plan = dict(self._plans.pop(0)) if self._plans else {}
            statuses = plan.pop("statuses", None) or list(self.create_statuses)
            sid = plan.pop("snapshot_id", None) or f"snap{next(self._ids):04d}"
            snap = Snapshot(sid, box.sandbox_id, statuses, snapshot_type=kind, **plan)
            self.snapshots[sid] = snap
            return json_reply({"snapshot_id": sid, "status": snap.take_status()})

    def list(self, req: Request, namespace: str | None = None) -> Reply:
        with self._lock:
            return json_reply({"snapshots": [s.record() for s in self.snapshots.values()]})

    def read(self, req: Request, sid: str, namespace: str | None = None) -> Reply:
        with self._lock:
            snap = self.snapshots.get(sid)
            if snap is None:
                # Snapshots that an image test registered live with the image service.
                images = getattr(self.platform, "images", None)
                if images is not None and sid in images.snapshots:
                    return images.get_snapshot(req, sid, namespace)
                raise HttpError(404, f"snapshot {sid} not found")
            return json_reply(snap.record(snap.take_status()))

    def delete(self, req: Request, sid: str, namespace: str | None = None) -> Reply:
        with self._lock:
            if self.snapshots.pop(sid, None) is None:
                raise HttpError(404, f"snapshot {sid} not found")
        return Reply(status=204)
