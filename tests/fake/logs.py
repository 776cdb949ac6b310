"""Control plane: persisted sandbox logs, one page per request, and the log streams.

    GET /v1/namespaces/{namespace}/sandboxes/{ident}/logs        a page of records
    GET /v1/namespaces/{namespace}/sandboxes/{ident}/processes   the log streams

The page endpoint filters on level (repeatable code), processId (repeatable), body
(case-insensitive search), head or tail, and pages by `page_size` with nextToken
(the offset of the next record).
"""

from __future__ import annotations

import threading
import uuid as uuidlib
from typing import Any

from .server import HttpError, Reply, Request, Router, json_reply


class LogService:
    def __init__(self, platform: Any):
        self.platform = platform
        self.records: dict[str, list[dict]] = {}  # sandbox id -> records in order
        self.streams: dict[str, list[dict]] = {}  # sandbox id -> stream entries
        self.page_size: int | None = None
        self._lock = threading.Lock()

    def register(self, router: Router) -> None:
        auth = self.platform.authed
        prefix = "/v1/namespaces/{namespace}/sandboxes/{ident}"
        router.add("GET", f"{prefix}/logs", auth(self.page))
        router.add("GET", f"{prefix}/processes", auth(self.list_streams))

    # -- scripting ---------------------------------------------------------
    def add(self, sandbox: str, body: str, *, level: int | None = 3, process_id: str = "proc-1",
            log_attributes: str = "{}", timestamp: int | None = None, **fields: Any) -> dict:
        """Append one log record of a sandbox; `fields` add or replace members."""
        with self._lock:
            records = self.records.setdefault(sandbox, [])
            n = len(records)
            record: dict[str, Any] = {
                "timestamp": timestamp if timestamp is not None else 1767225600000000000 + n,
                "uuid": str(uuidlib.UUID(int=n + 1)),
                "namespace": "default",
                "application": "sandbox",
                "sandboxId": sandbox,
                "resourceAttributes": [["process.id", process_id]],
                "body": body,
                "logAttributes": log_attributes,
                "allocations": [],
                "functionRuns": [],
                "level": level,
                "retention": 7,
            }
            record.update(fields)
            records.append(record)
            return record

    def add_stream(self, sandbox: str, process_id: str, pid: str = "1", command: str = "sh",
                   managed_id: str = "", managed_name: str = "", first_seen: int = 1,
                   last_seen: int = 2, log_count: int = 0) -> dict:
        entry = {"processId": process_id, "processPid": pid, "processCommand": command,
                 "processManagedId": managed_id, "processManagedName": managed_name,
                 "firstSeen": first_seen, "lastSeen": last_seen, "logCount": log_count}
        with self._lock:
            self.streams.setdefault(sandbox, []).append(entry)
        return entry

    # -- routes ------------------------------------------------------------
    def _sandbox_id(self, ident: str) -> str:
        box = self.platform.sandboxes.find(ident)
        if box is None:
            raise HttpError(404, f"sandbox {ident} not found")
        return box.sandbox_id

    @staticmethod
    def _process_of(record: dict) -> str | None:
        for pair in record.get("resourceAttributes") or []:
            if isinstance(pair, list) and len(pair) == 2 and pair[0] == "process.id":
                return pair[1]
        return None

    def page(self, req: Request, namespace: str, ident: str) -> Reply:
        sid = self._sandbox_id(ident)
        with self._lock:
            records = list(self.records.get(sid, []))
        levels = {int(v) for v in req.query.get("level", [])}
        if levels:
            records = [r for r in records if r.get("level") in levels]
        processes = set(req.query.get("processId", []))
        if processes:
            records = [r for r in records if self._process_of(r) in processes]
        body = req.q("body")
        if body is not None:
            records = [r for r in records if body.lower() in str(r.get("body", "")).lower()]
        if req.q("head") is not None:
            records = records[: int(req.q("head"))]
        elif req.q("tail") is not None:
            n = int(req.q("tail"))
            records = records[len(records) - n:] if n else []
        start = int(req.q("nextToken") or 0)
        doc: dict[str, Any] = {"logs": records[start:]}
        if self.page_size:
            end = start + self.page_size
            doc["logs"] = records[start:end]
            doc["nextToken"] = str(end) if end < len(records) else None
        return json_reply(doc)

    def list_streams(self, req: Request, namespace: str, ident: str) -> Reply:
        sid = self._sandbox_id(ident)
        with self._lock:
            return json_reply({"processes": list(self.streams.get(sid, []))})
