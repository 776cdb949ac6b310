"""Applications of the platform API: the listing of one namespace's applications.

    fake.applications.add("api", description="The API")       # namespace "default"
    fake.applications.add("old", tombstoned=True)              # deleted: listed, not shown

Deploying is the deploy program's business (tests/fake/bin/quillmarsh-deploy), so the
fake only lists what a test or `--app` added.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Any

from .server import Reply, Request, Router, json_reply

# 2026-01-01T00:00:00Z in milliseconds, the unit of the listing's created_at.
CREATED_AT_MS = 1767225600000


@dataclass
class ApplicationsService:
    platform: Any
    apps: dict[str, list[dict]] = field(default_factory=dict)  # namespace -> records
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def add(self, name: str, description: str = "", namespace: str = "default",
            created_at: int = CREATED_AT_MS, **members: Any) -> dict:
        record = {"name": name, "description": description, "created_at": created_at, **members}
        with self._lock:
            self.apps.setdefault(namespace, []).append(record)
        return record

    def register(self, router: Router) -> None:
        router.add("GET", "/v1/namespaces/{namespace}/applications",
                   self.platform.authed(self.list_applications))

    def list_applications(self, req: Request, namespace: str) -> Reply:
        with self._lock:
            return json_reply({"applications": list(self.apps.get(namespace, []))})
