"""Sandbox control plane: create, get (by id or name), list, rename, suspend, resume, delete.

Served both under /v1/namespaces/{namespace}/ (a local API) and at the root
(the hosted form, where the namespace is not in the path).

A sandbox holds a queue of statuses: every reply that shows its status (the
create reply, each GET) takes the head of the queue, and the queue moves on until
only its last status is left. So statuses change over successive GETs.
"""

from __future__ import annotations

import itertools
import re
import threading
from dataclasses import dataclass, field
from typing import Any

from .server import HttpError, Reply, Request, Router, error_reply, json_reply

NAME_RULE = re.compile(r"^[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?$")
LOOKS_LIKE_ID = re.compile(r"^[a-z0-9]{21}$")
CREATED_AT = "2026-01-01T00:00:00Z"

SUSPEND_STATUSES = ["suspending", "suspended"]
RESUME_STATUSES = ["resuming", "running"]
CREATE_STATUSES = ["pending", "running"]


@dataclass
class Sandbox:
    sandbox_id: str
    namespace: str = "default"
    name: str | None = None
    statuses: list[str] = field(default_factory=lambda: ["running"])
    image: str | None = None
    resources: dict = field(default_factory=lambda: {"cpus": 1.0, "memory_mb": 1024, "ephemeral_disk_mb": 0})
    timeout_secs: int | None = None
    entrypoint: list[str] | None = None
    network: dict | None = None
    created_at: Any = CREATED_AT
    routing_hint: str | None = None
    ingress_endpoint: str | None = None
    sandbox_url: str | None = None
    error_details: Any = None
    termination_reason: str | None = None
    exposed_ports: list[int] | None = None
    allow_unauthenticated_access: bool = False
    file_systems: list[dict] = field(default_factory=list)
    extra: dict = field(default_factory=dict)  # more members for the record
    create_body: Any = None
    files: dict[str, bytes] = field(default_factory=dict)  # the proxy's file store
    large_files: dict[str, tuple[int, str]] = field(default_factory=dict)  # path -> (size, sha256)
    processes: list[dict] = field(default_factory=list)  # the proxy's process table

    @property
    def status(self) -> str:
        return self.statuses[0]

    def take_status(self) -> str:
        status = self.statuses[0]
        if len(self.statuses) > 1:
            self.statuses.pop(0)
        return status

    def script_statuses(self, *statuses: str) -> None:
        """The statuses that the next reads show, one per read; the last stays."""
        self.statuses = list(statuses)

    def record(self, status: str | None = None) -> dict:
        doc: dict[str, Any] = {
            "sandbox_id": self.sandbox_id,
            "namespace": self.namespace,
            "status": status if status is not None else self.status,
            "resources": self.resources,
            "created_at": self.created_at,
            "allow_unauthenticated_access": self.allow_unauthenticated_access,
            "file_systems": self.file_systems,
        }
        for key in ("name", "image", "timeout_secs", "entrypoint", "network", "routing_hint",
                    "ingress_endpoint", "sandbox_url", "error_details", "termination_reason",
                    "exposed_ports"):
            value = getattr(self, key)
            if value is not None:
                doc[key] = value
        doc.update(self.extra)
        return doc


@dataclass
class CreatePlan:
    statuses: list[str]
    sandbox_id: str | None = None
    fields: dict = field(default_factory=dict)


class SandboxService:
    def __init__(self, platform: Any):
        self.platform = platform
        self.sandboxes: dict[str, Sandbox] = {}
        self.create_statuses = list(CREATE_STATUSES)
        self.suspend_statuses = list(SUSPEND_STATUSES)
        self.resume_statuses = list(RESUME_STATUSES)
        self.require_name_to_suspend = True
        self.page_size: int | None = None  # list pages of this size, linked by next_token
        self._plans: list[CreatePlan] = []
        self._ids = itertools.count(1)
        self._lock = threading.RLock()

    # -- scripting ---------------------------------------------------------
    def add(self, sandbox_id: str | None = None, *, status: str = "running",
            statuses: list[str] | None = None, **fields: Any) -> Sandbox:
        """Put a sandbox in place; fields are those of Sandbox (name, image, ...)."""
        with self._lock:
            sid = sandbox_id or self._new_id()
            box = Sandbox(sid, statuses=list(statuses or [status]), **fields)
            self.sandboxes[sid] = box
            return box

    def script_create(self, *statuses: str, sandbox_id: str | None = None, **fields: Any) -> None:
        """The next create makes a sandbox with these statuses (and id/fields)."""
        self._plans.append(CreatePlan(list(statuses) or list(self.create_statuses), sandbox_id, fields))

    def find(self, ident: str) -> Sandbox | None:
        """By id, else by name."""
        with self._lock:
            box = self.sandboxes.get(ident)
            if box is not None:
                return box
            return next((b for b in self.sandboxes.values() if b.name == ident), None)

    def get(self, ident: str) -> Sandbox:
        box = self.find(ident)
        if box is None:
            raise KeyError(ident)
        return box

    @property
    def last_created(self) -> Sandbox | None:
        with self._lock:
            made = [b for b in self.sandboxes.values() if b.create_body is not None]
            return made[-1] if made else None

    # -- routes ------------------------------------------------------------
    def register(self, router: Router) -> None:
        auth = self.platform.authed
        for prefix in ("/v1/namespaces/{namespace}", ""):
            router.add("POST", f"{prefix}/sandboxes", auth(self.create))
            router.add("GET", f"{prefix}/sandboxes", auth(self.list))
            router.add("GET", f"{prefix}/sandboxes/{{ident}}", auth(self.read))
            router.add("PATCH", f"{prefix}/sandboxes/{{ident}}", auth(self.rename))
            router.add("DELETE", f"{prefix}/sandboxes/{{ident}}", auth(self.delete))
            router.add("POST", f"{prefix}/sandboxes/{{ident}}/suspend", auth(self.suspend))
            router.add("POST", f"{prefix}/sandboxes/{{ident}}/resume", auth(self.resume))

    def _new_id(self) -> str:
        # 21 lower-case letters and digits, the shape of the platform's ids
        return f"sbx{next(self._ids):018d}"

    def _name_error(self, name: Any, own: Sandbox | None = None) -> Reply | None:
        if not isinstance(name, str) or not NAME_RULE.match(name) or LOOKS_LIKE_ID.match(name):
            return error_reply(400, f"invalid sandbox name: {name!r}")
        other = self.find(name)
        if other is not None and other is not own:
            return error_reply(409, f"sandbox name {name} is already in use")
        return None

    def _lookup(self, ident: str, namespace: str | None) -> Sandbox:
        box = self.find(ident)
        if box is None or (namespace is not None and box.namespace != namespace):
            raise HttpError(404, f"sandbox {ident} not found")
        return box

    def create(self, req: Request, namespace: str = "default") -> Reply:
        try:
            body = req.json()
        except ValueError:
            return error_reply(400, "body is not JSON")
        if not isinstance(body, dict):
            return error_reply(400, "body must be a JSON object")
        with self._lock:
            name = body.get("name")
            if name is not None:
                bad = self._name_error(name)
                if bad:
                    return bad
            plan = self._plans.pop(0) if self._plans else CreatePlan(list(self.create_statuses))
            sid = plan.sandbox_id or self._new_id()
            box = Sandbox(sid, namespace=namespace, name=name, statuses=plan.statuses, create_body=body)
            for key in ("image", "timeout_secs", "entrypoint", "network", "exposed_ports"):
                if key in body:
                    setattr(box, key, body[key])
            if isinstance(body.get("resources"), dict):
                box.resources = {"ephemeral_disk_mb": 0, **body["resources"]}
            box.allow_unauthenticated_access = bool(body.get("allow_unauthenticated_access", False))
            box.file_systems = list(body.get("file_systems") or [])
            for key, value in plan.fields.items():
                setattr(box, key, value)
            self.sandboxes[sid] = box
            doc: dict[str, Any] = {"sandbox_id": sid, "status": box.take_status()}
            for key in ("name", "routing_hint", "ingress_endpoint", "sandbox_url"):
                if getattr(box, key) is not None:
                    doc[key] = getattr(box, key)
        return json_reply(doc)

    def read(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        with self._lock:
            box = self._lookup(ident, namespace)
            return json_reply(box.record(box.take_status()))

    def list(self, req: Request, namespace: str | None = None) -> Reply:
        with self._lock:
            boxes = [b for b in self.sandboxes.values() if namespace is None or b.namespace == namespace]
            wanted = req.q("status")
            if wanted:
                boxes = [b for b in boxes if b.status == wanted]
            items = [b.record() for b in boxes]
        if not self.page_size:
            return json_reply({"sandboxes": items})
        start = int(req.q("nextToken") or req.q("next_token") or 0)
        end = start + self.page_size
        doc: dict[str, Any] = {"sandboxes": items[start:end]}
        if end < len(items):
            doc["next_token"] = str(end)
        return json_reply(doc)

    def rename(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        try:
            body = req.json()
            name = body.get("name")
        except (ValueError, AttributeError):
            return error_reply(400, "body must be a JSON object with name")
        with self._lock:
            box = self._lookup(ident, namespace)
            if "name" not in body and "exposed_ports" in body:
                return self._update_ports(box, body)
            bad = self._name_error(name, own=box)
            if bad:
                return bad
            box.name = name
            return json_reply(box.record())

    def _update_ports(self, box: Sandbox, body: dict) -> Reply:
        ports = body.get("exposed_ports")
        if not isinstance(ports, list) or not all(isinstance(p, int) and 0 < p < 65536 for p in ports):
            return error_reply(400, "exposed_ports must be a list of ports")
        if 9501 in ports:
            return error_reply(400, "port 9501 is reserved for sandbox management")
        box.exposed_ports = sorted(set(ports))
        box.allow_unauthenticated_access = body.get("allow_unauthenticated_access") is True
        return json_reply(box.record())

    def delete(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        with self._lock:
            box = self._lookup(ident, namespace)
            box.statuses = ["terminated"]
            box.termination_reason = box.termination_reason or "UserRequested"
        return json_reply({})

    def suspend(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        with self._lock:
            box = self._lookup(ident, namespace)
            if self.require_name_to_suspend and box.name is None:
                return error_reply(400, "only named sandboxes can be suspended")
            if box.status != "running":
                return error_reply(409, f"sandbox {ident} is {box.status}, not running")
            box.statuses = list(self.suspend_statuses)
        return json_reply({})

    def resume(self, req: Request, ident: str, namespace: str | None = None) -> Reply:
        with self._lock:
            box = self._lookup(ident, namespace)
            if box.status not in ("suspended", "suspending"):
                return error_reply(409, f"sandbox {ident} is {box.status}, not suspended")
            box.statuses = list(self.resume_statuses)
        return json_reply({})
