"""Account resources of the platform API: secrets, file systems and SSH keys of
/platform/v1/, and the cron schedules of applications under /v1/namespaces/.

State is kept per organization and project (secrets, file systems), per namespace
and application (cron schedules), and in one list (SSH keys of "me").

Paging: secrets answer pages of `pageSize` (default 100) linked by the opaque
cursor "c{offset}" in pagination.next; file systems answer pages of `pageSize`
linked by a `next` link carrying the cursor in its query. Loops and other
misbehaviour are scripted with fake.script() as for every route.
"""

from __future__ import annotations

import base64
import hashlib
import itertools
import threading
from dataclasses import dataclass, field
from typing import Any

from .server import HttpError, Reply, Request, Router, error_reply, json_reply

CREATED_AT = "2026-01-01T00:00:00Z"
SECRETS = "/platform/v1/organizations/{org}/projects/{project}/secrets"
FILE_SYSTEMS = "/platform/v1/organizations/{org}/projects/{project}/file-systems"
SSH_KEYS = "/platform/v1/users/me/ssh-keys"
CRON = "/v1/namespaces/{namespace}/applications/{app}/cron-schedules"
SSH_KEY_TYPES = ("ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                 "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com")


def _page_size(req: Request, default: int = 100) -> int:
    try:
        size = int(req.q("pageSize", str(default)))
    except ValueError:
        raise HttpError(400, "pageSize must be a number")
    if size < 1:
        raise HttpError(400, "pageSize must be positive")
    return size


def _offset(cursor: str | None) -> int:
    if cursor is None:
        return 0
    if not cursor.startswith("c") or not cursor[1:].isdigit():
        raise HttpError(400, f"invalid cursor {cursor!r}")
    return int(cursor[1:])


@dataclass
class StoredSecret:
    id: str
    name: str
    value: str
    created_at: str = CREATED_AT

    def record(self) -> dict:
        return {"id": self.id, "name": self.name, "createdAt": self.created_at}


@dataclass
class CronSchedule:
    id: str
    application_name: str
    cron_expression: str
    next_fire_time_ms: int = 1767229200000  # 2026-01-01 01:00:00 UTC
    last_fired_at_ms: int | None = None
    enabled: bool = True
    input_base64: str | None = None

    def record(self) -> dict:
        doc: dict[str, Any] = {
            "id": self.id, "application_name": self.application_name,
            "cron_expression": self.cron_expression, "next_fire_time_ms": self.next_fire_time_ms,
            "enabled": self.enabled,
        }
        if self.last_fired_at_ms is not None:
            doc["last_fired_at_ms"] = self.last_fired_at_ms
        return doc


@dataclass
class SshKey:
    id: str
    name: str
    public_key: str
    key_type: str
    fingerprint: str
    created_at: str = CREATED_AT
    last_used_at: str | None = None

    def record(self) -> dict:
        doc = {"id": self.id, "name": self.name, "keyType": self.key_type,
               "fingerprint": self.fingerprint, "createdAt": self.created_at}
        if self.last_used_at is not None:
            doc["lastUsedAt"] = self.last_used_at
        return doc


def fingerprint(blob: bytes) -> str:
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


@dataclass
class AccountService:
    platform: Any
    secrets: dict[tuple[str, str], list[StoredSecret]] = field(default_factory=dict)
    file_systems: dict[tuple[str, str], list[dict]] = field(default_factory=dict)
    ssh_keys: list[SshKey] = field(default_factory=list)
    schedules: dict[tuple[str, str], list[CronSchedule]] = field(default_factory=dict)
    # The store reply's form: "multiple" (an array) or "single" (the first secret alone).
    upsert_reply: str = "multiple"

    def __post_init__(self) -> None:
        self._lock = threading.RLock()
        self._ids = itertools.count(1)

    def _next_id(self, prefix: str) -> str:
        return f"{prefix}{next(self._ids):04d}"

    # -- scripting ---------------------------------------------------------
    def add_secret(self, name: str, value: str = "v", org: str = "org-1", project: str = "proj-1",
                   created_at: str = CREATED_AT) -> StoredSecret:
        with self._lock:
            secret = StoredSecret(self._next_id("secret_"), name, value, created_at)
            self.secrets.setdefault((org, project), []).append(secret)
            return secret

    def secret_values(self, org: str = "org-1", project: str = "proj-1") -> dict[str, str]:
        with self._lock:
            return {s.name: s.value for s in self.secrets.get((org, project), [])}

    def add_file_system(self, name: str | None = None, org: str = "org-1",
                        project: str = "proj-1", **fields: Any) -> dict:
        with self._lock:
            doc: dict[str, Any] = {"id": self._next_id("file_system_")}
            if name is not None:
                doc["name"] = name
            doc.update({"region": "us-east-1", "status": "ready", "createdAt": CREATED_AT,
                        "updatedAt": CREATED_AT})
            doc.update(fields)
            self.file_systems.setdefault((org, project), []).append(doc)
            return doc

    def add_ssh_key(self, name: str, public_key: str, last_used_at: str | None = None) -> SshKey:
        with self._lock:
            key = self._make_key(name, public_key)
            key.last_used_at = last_used_at
            self.ssh_keys.append(key)
            return key

    def add_schedule(self, app: str, expression: str = "0 * * * *", namespace: str = "default",
                     **fields: Any) -> CronSchedule:
        with self._lock:
            schedule = CronSchedule(self._next_id("cron_"), app, expression, **fields)
            self.schedules.setdefault((namespace, app), []).append(schedule)
            return schedule

    # -- routes ------------------------------------------------------------
    def register(self, router: Router) -> None:
        auth = self.platform.authed
        router.add("GET", SECRETS, auth(self.list_secrets))
        router.add("PUT", SECRETS, auth(self.upsert_secrets))
        router.add("DELETE", SECRETS + "/{secret_id}", auth(self.delete_secret))
        router.add("GET", FILE_SYSTEMS, auth(self.list_file_systems))
        router.add("POST", FILE_SYSTEMS, auth(self.create_file_system))
        router.add("DELETE", FILE_SYSTEMS + "/{fs_id}", auth(self.delete_file_system))
        router.add("GET", SSH_KEYS, auth(self.list_ssh_keys))
        router.add("POST", SSH_KEYS, auth(self.add_ssh_key_route))
        router.add("DELETE", SSH_KEYS + "/{key_id}", auth(self.delete_ssh_key))
        router.add("GET", CRON, auth(self.list_schedules))
        router.add("POST", CRON, auth(self.create_schedule))
        router.add("DELETE", CRON + "/{schedule_id}", auth(self.delete_schedule))

    # secrets
    def list_secrets(self, req: Request, org: str, project: str) -> Reply:
        size = _page_size(req)
        start = _offset(req.q("next"))
        with self._lock:
            items = self.secrets.get((org, project), [])
            page = items[start:start + size]
            end = start + len(page)
            doc = {
                "items": [s.record() for s in page],
                "pagination": {"total": len(items), "next": f"c{end}" if end < len(items) else None,
                               "prev": f"c{max(0, start - size)}" if start else None},
            }
        return json_reply(doc)

    def upsert_secrets(self, req: Request, org: str, project: str) -> Reply:
        try:
            body = req.json()
        except ValueError:
            return error_reply(400, "body is not JSON")
        inputs = body if isinstance(body, list) else [body]
        for item in inputs:
            if (not isinstance(item, dict) or not isinstance(item.get("name"), str)
                    or not isinstance(item.get("value"), str)):
                return error_reply(422, "each secret needs a string name and value")
            if not item["name"]:
                return error_reply(422, "secret name must not be empty")
        stored = []
        with self._lock:
            items = self.secrets.setdefault((org, project), [])
            for item in inputs:
                existing = next((s for s in items if s.name == item["name"]), None)
                if existing is None:
                    existing = StoredSecret(self._next_id("secret_"), item["name"], item["value"])
                    items.append(existing)
                else:
                    existing.value = item["value"]
                stored.append(existing.record())
        if self.upsert_reply == "single" and stored:
            return json_reply(stored[0])
        return json_reply(stored)

    def delete_secret(self, req: Request, org: str, project: str, secret_id: str) -> Reply:
        with self._lock:
            items = self.secrets.get((org, project), [])
            for i, s in enumerate(items):
                if s.id == secret_id:
                    del items[i]
                    return Reply(status=204)
        return error_reply(404, f"secret {secret_id} not found")

    # file systems
    def list_file_systems(self, req: Request, org: str, project: str) -> Reply:
        size = _page_size(req)
        start = _offset(req.q("cursor"))
        with self._lock:
            items = self.file_systems.get((org, project), [])
            page = items[start:start + size]
            end = start + len(page)
            doc: dict[str, Any] = {"items": page}
            if end < len(items):
                doc["pagination"] = {"next": f"{FILE_SYSTEMS.format(org=org, project=project)}"
                                             f"?pageSize={size}&cursor=c{end}"}
            else:
                doc["pagination"] = {"next": None}
        return json_reply(doc)

    def create_file_system(self, req: Request, org: str, project: str) -> Reply:
        try:
            body = req.json()
        except ValueError:
            return error_reply(400, "body is not JSON")
        name = body.get("name") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name.strip():
            return error_reply(400, "name is required")
        description = body.get("description")
        with self._lock:
            if any(f.get("name") == name for f in self.file_systems.get((org, project), [])):
                return error_reply(409, f"file system {name} already exists")
            fields = {"description": description} if description is not None else {}
            doc = self.add_file_system(name, org, project, **fields)
        return json_reply(doc, status=201)

    def delete_file_system(self, req: Request, org: str, project: str, fs_id: str) -> Reply:
        with self._lock:
            items = self.file_systems.get((org, project), [])
            for i, f in enumerate(items):
                if f.get("id") == fs_id:
                    del items[i]
                    return Reply(status=204)
        return error_reply(404, f"file system {fs_id} not found")

    # SSH keys
    def _make_key(self, name: str, public_key: str) -> SshKey:
        parts = public_key.split()
        if len(parts) < 2 or parts[0] not in SSH_KEY_TYPES:
            raise HttpError(400, "not an OpenSSH public key")
        try:
            blob = base64.b64decode(parts[1], validate=True)
        except ValueError:
            raise HttpError(400, "public key body is not base64")
        return SshKey(self._next_id("ssh_key_"), name, public_key, parts[0], fingerprint(blob))

    def list_ssh_keys(self, req: Request) -> Reply:
        with self._lock:
            return json_reply({"items": [k.record() for k in self.ssh_keys]})

    def add_ssh_key_route(self, req: Request) -> Reply:
        try:
            body = req.json()
        except ValueError:
            return error_reply(400, "body is not JSON")
        if not isinstance(body, dict) or not isinstance(body.get("name"), str) \
                or not isinstance(body.get("publicKey"), str):
            return error_reply(400, "name and publicKey are required")
        with self._lock:
            key = self._make_key(body["name"], body["publicKey"])
            if any(k.fingerprint == key.fingerprint for k in self.ssh_keys):
                return error_reply(409, f"a key with fingerprint {key.fingerprint} exists")
            self.ssh_keys.append(key)
        return json_reply(key.record(), status=201)

    def delete_ssh_key(self, req: Request, key_id: str) -> Reply:
        with self._lock:
            for i, k in enumerate(self.ssh_keys):
                if k.id == key_id:
                    del self.ssh_keys[i]
                    return Reply(status=204)
        return error_reply(404, f"ssh key {key_id} not found")

    # cron schedules
    def list_schedules(self, req: Request, namespace: str, app: str) -> Reply:
        with self._lock:
            return json_reply({"schedules": [s.record() for s in self.schedules.get((namespace, app), [])]})

    def create_schedule(self, req: Request, namespace: str, app: str) -> Reply:
        try:
            body = req.json()
        except ValueError:
            return json_reply({"error": "body is not JSON"}, status=400)
        expression = body.get("cron_expression") if isinstance(body, dict) else None
        if not isinstance(expression, str) or len(expression.split()) != 5:
            return json_reply({"error": f"invalid cron expression: {expression!r}"}, status=400)
        input_b64 = body.get("input_base64")
        if input_b64 is not None:
            try:
                base64.b64decode(input_b64, validate=True)
            except ValueError:
                return json_reply({"error": "input_base64 is not base64"}, status=400)
        schedule = self.add_schedule(app, expression, namespace, input_base64=input_b64)
        return json_reply({"schedule_id": schedule.id}, status=201)

    def delete_schedule(self, req: Request, namespace: str, app: str, schedule_id: str) -> Reply:
        with self._lock:
            items = self.schedules.get((namespace, app), [])
            for i, s in enumerate(items):
                if s.id == schedule_id:
                    del items[i]
                    return Reply(status=204)
        return json_reply({"error": f"schedule {schedule_id} not found"}, status=404)
