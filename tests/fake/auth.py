"""Platform API: device-code login, organizations and projects, API-key introspection."""

from __future__ import annotations

import html
import itertools
import threading
from dataclasses import dataclass, field
from typing import Any

from .server import Reply, Request, Router, Rule, error_reply, json_reply

@dataclass
class LoginSession:
    device_code: str
    user_code: str
    polls: list[Any]  # statuses (str) or Replies still to hand out; the last repeats
    approved: bool = False
    exchanged: bool = False
    poll_count: int = 0
    start_body: Any = None


@dataclass
class ApiKey:
    id: str | None = None
    organization_id: str | None = None
    project_id: str | None = None

    def doc(self) -> dict:
        out: dict[str, Any] = {}
        if self.id is not None:
            out["id"] = self.id
        if self.organization_id is not None:
            out["organizationId"] = self.organization_id
        if self.project_id is not None:
            out["projectId"] = self.project_id
        return out


@dataclass
class AuthService:
    platform: Any
    # login
    user_code: str = "QWER-TYUI"
    poll_script: list[Any] = field(default_factory=lambda: ["approved"])
    access_token: str = "pat-fake-0123456789abcdef"
    exchange_organization: str | None = None
    exchange_project: str | None = None
    sessions: dict[str, LoginSession] = field(default_factory=dict)
    # accounts
    organizations: list[dict] = field(
        default_factory=lambda: [{"id": "org-1", "name": "Acme"}]
    )
    projects: dict[str, list[dict]] = field(
        default_factory=lambda: {"org-1": [{"id": "proj-1", "name": "Main"}]}
    )
    # API keys: key text -> scope; unknown keys get the first organization and
    # project when accept_any_api_key is on, else 401.
    api_keys: dict[str, ApiKey] = field(default_factory=dict)
    accept_any_api_key: bool = True
    # When set, only these bearer tokens (and the keys above) pass the routes that
    # need a credential; otherwise any bearer credential does.
    valid_tokens: set[str] | None = None

    def __post_init__(self) -> None:
        self._lock = threading.Lock()
        self._codes = itertools.count(1)

    # -- scripting ---------------------------------------------------------
    def script_poll(self, *steps: Any) -> None:
        """Poll answers for logins started from now on: "pending", "approved",
        "expired", "failed", any other text, or a Reply (error status, broken
        body). The last step repeats."""
        self.poll_script = list(steps)

    def script_introspect(self, status: int, body: Any = None, times: int | None = None) -> Rule:
        """Answer the key introspection with this status (401, 403, 404, 5xx, ...)."""
        if isinstance(body, (bytes, str)):
            reply = Reply(status=status, body=body)
        else:
            reply = json_reply(body if body is not None else {"message": f"status {status}"}, status)
        return self.platform.script("POST", "/platform/v1/keys/introspect", reply, times=times)

    def add_api_key(
        self, key: str, id: str | None = "key-1", organization_id: str | None = "org-1",
        project_id: str | None = "proj-1",
    ) -> ApiKey:
        scope = ApiKey(id, organization_id, project_id)
        self.api_keys[key] = scope
        return scope

    def add_organization(self, id: str, name: str | None = "Org", projects: list[dict] | None = None) -> None:
        org: dict[str, Any] = {"id": id}
        if name is not None:
            org["name"] = name
        self.organizations.append(org)
        self.projects[id] = list(projects or [])

    def approve(self, user_code: str | None = None) -> LoginSession | None:
        """Approve the login with this user code (default: the latest)."""
        with self._lock:
            session = self._by_user_code(user_code)
            if session:
                session.approved = True
                session.polls = ["approved"]
            return session

    @property
    def latest(self) -> LoginSession | None:
        with self._lock:
            return list(self.sessions.values())[-1] if self.sessions else None

    # -- routes ------------------------------------------------------------
    def register(self, router: Router) -> None:
        router.add("POST", "/platform/cli/login/start", self.login_start)
        router.add("GET", "/platform/cli/login/poll", self.login_poll)
        router.add("POST", "/platform/cli/login/exchange", self.login_exchange)
        router.add("GET", "/cli/login", self.browser_page)
        router.add("GET", "/platform/v1/organizations", self.list_organizations)
        router.add("GET", "/platform/v1/organizations/{org}/projects", self.list_projects)
        router.add("GET", "/platform/v1/organizations/{org}/projects/{project}", self.get_project)
        router.add("POST", "/platform/v1/keys/introspect", self.introspect)

    def _by_user_code(self, user_code: str | None) -> LoginSession | None:
        for s in reversed(list(self.sessions.values())):
            if user_code is None or s.user_code == user_code:
                return s
        return None

    def login_start(self, req: Request) -> Reply:
        try:
            start_body = req.json()
        except ValueError:
            start_body = None
        with self._lock:
            device_code = f"dev-{next(self._codes)}"
            self.sessions[device_code] = LoginSession(
                device_code, self.user_code, list(self.poll_script) or ["approved"],
                start_body=start_body,
            )
        return json_reply({"device_code": device_code, "user_code": self.user_code})

    def _session_for_query(self, req: Request) -> LoginSession | None:
        candidates = [req.q("device_code")]
        # The device code goes into the query as received, so also try it undecoded.
        for part in req.raw_query.split("&"):
            if part.startswith("device_code="):
                candidates.append(part[len("device_code=") :])
        for c in candidates:
            if c is not None and c in self.sessions:
                return self.sessions[c]
        return None

    def login_poll(self, req: Request) -> Reply:
        with self._lock:
            session = self._session_for_query(req)
            if session is None:
                return error_reply(404, "unknown device code")
            session.poll_count += 1
            step = session.polls[0]
            if len(session.polls) > 1:
                session.polls.pop(0)
            if step == "approved":
                session.approved = True
        if isinstance(step, Reply):
            return step
        return json_reply({"status": step})

    def login_exchange(self, req: Request) -> Reply:
        try:
            device_code = req.json().get("device_code")
        except (ValueError, AttributeError):
            return error_reply(400, "body must be a JSON object with device_code")
        with self._lock:
            session = self.sessions.get(device_code)
            if session is None:
                return error_reply(400, "unknown device code")
            if not session.approved:
                return error_reply(400, "login not approved")
            if session.exchanged:
                return error_reply(400, "device code already exchanged")
            session.exchanged = True
        doc: dict[str, Any] = {"access_token": self.access_token}
        if self.exchange_organization is not None:
            doc["organization_id"] = self.exchange_organization
        if self.exchange_project is not None:
            doc["project_id"] = self.exchange_project
        return json_reply(doc)

    def browser_page(self, req: Request) -> Reply:
        """The console page the login URL opens: visiting it approves the login."""
        code = req.q("user_code")
        session = self.approve(code)
        if session is None:
            return Reply(status=404, body=b"<p>Unknown code</p>\n", content_type="text/html")
        body = f"<p>Approved login {html.escape(code or '')}. Return to your terminal.</p>\n"
        return Reply(body=body.encode(), content_type="text/html; charset=utf-8")

    # -- accounts ----------------------------------------------------------
    def check_bearer(self, req: Request) -> Reply | None:
        """None when the request carries an accepted bearer credential, else a 401."""
        token = req.bearer
        if token is None:
            return error_reply(401, "missing bearer token")
        if self.valid_tokens is not None and token not in self.valid_tokens and token not in self.api_keys:
            return error_reply(401, "invalid token")
        return None

    def list_organizations(self, req: Request) -> Reply:
        return self.check_bearer(req) or json_reply({"items": self.organizations})

    def _org(self, org_id: str) -> dict | None:
        return next((o for o in self.organizations if o.get("id") == org_id), None)

    def list_projects(self, req: Request, org: str) -> Reply:
        denied = self.check_bearer(req)
        if denied:
            return denied
        if self._org(org) is None:
            return error_reply(404, "organization not found")
        return json_reply({"items": self.projects.get(org, [])})

    def get_project(self, req: Request, org: str, project: str) -> Reply:
        denied = self.check_bearer(req)
        if denied:
            return denied
        organization = self._org(org)
        found = next((p for p in self.projects.get(org, []) if p.get("id") == project), None)
        if organization is None or found is None:
            return error_reply(404, "project not found")
        doc = {"id": project, "organizationId": org, **found}
        if "name" in organization:
            doc["organizationName"] = organization["name"]
        return json_reply(doc)

    def introspect(self, req: Request) -> Reply:
        key = req.bearer
        if key is None:
            return error_reply(401, "missing bearer token")
        scope = self.api_keys.get(key)
        if scope is None:
            if not self.accept_any_api_key:
                return error_reply(401, "invalid API key")
            org = self.organizations[0]["id"] if self.organizations else None
            projects = self.projects.get(org, []) if org else []
            scope = ApiKey("key-default", org, projects[0]["id"] if projects else None)
        return json_reply(scope.doc())

