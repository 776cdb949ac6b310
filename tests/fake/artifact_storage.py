"""Artifact storage: Git credential minting on the platform API and the Git service's
management and push endpoints (repositories, branches, refs, the operation log, ingest
sessions with chunk negotiation, chunk batches and commits).

The Git service lives on the same server as the platform API, as it does for a local API
URL. Every Git-service request must carry HTTP Basic authorization with a credential minted
here (or the administrator's credential for the operation log); a bearer token is refused.

    fake.git.add_repo("proj-1", "demo", branches={"main": "ab" * 20})
    fake.git.cdc = (64, 256, 1024)        # chunker sizes handed out by new sessions
    fake.git.chunks                        # hex id -> bytes of every chunk kept
"""

from __future__ import annotations

import base64
import hashlib
import itertools
import re
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Any

from .server import HttpError, Reply, Request, Router, compile_pattern, error_reply, json_reply

HEX64 = re.compile(r"^[0-9a-f]{64}$")


@dataclass
class Credential:
    token: str
    username: str
    pattern: str  # "*" or one repository
    project: str
    scopes: list[str]


@dataclass
class RepoState:
    name: str
    project: str
    default_branch: str = "main"
    status: str = "active"
    branches: dict[str, str] = field(default_factory=dict)  # name -> commit id
    tags: dict[str, str] = field(default_factory=dict)
    files: dict[str, list[tuple[str, int]]] = field(default_factory=dict)  # path -> chunks
    commits: list[dict] = field(default_factory=list)
    operations: list[dict] = field(default_factory=list)

    def doc(self) -> dict:
        return {"name": self.name, "full_name": f"{self.project}/{self.name}",
                "default_branch": self.default_branch, "status": self.status}


@dataclass
class IngestSession:
    id: str
    project: str
    repo: str
    streams: dict[str, dict] = field(default_factory=dict)  # file token -> total, received


@dataclass
class ArtifactStorageService:
    platform: Any
    # Sizes of new ingest sessions: FastCDC minimum, average, maximum.
    cdc: tuple[int, int, int] = (2048, 8192, 32768)
    max_hashes_per_query: int = 1000
    max_chunk_bytes: int = 16 * 1024 * 1024
    # Keep chunk bytes (False keeps only their sizes, for pushes of large trees).
    keep_chunk_data: bool = True
    admin_username: str = "t"
    admin_token: str = "admin-secret"
    expires_at: str = "2026-12-14T19:00:00Z"
    repos: dict[tuple[str, str], RepoState] = field(default_factory=dict)
    credentials: dict[str, Credential] = field(default_factory=dict)
    chunks: dict[str, bytes | int] = field(default_factory=dict)
    sessions: dict[str, IngestSession] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self._lock = threading.Lock()
        self._ids = itertools.count(1)

    # -- scripting ---------------------------------------------------------
    def add_repo(self, project: str, name: str, default_branch: str = "main",
                 status: str = "active", branches: dict[str, str] | None = None,
                 tags: dict[str, str] | None = None) -> RepoState:
        repo = RepoState(name, project, default_branch, status, dict(branches or {}), dict(tags or {}))
        self.repos[(project, name)] = repo
        return repo

    def add_operation(self, project: str, repo: str, **fields: Any) -> dict:
        op = self._operation(self.repos[(project, repo)], fields.pop("kind", "push"), **fields)
        return op

    def refs(self, repo: RepoState) -> list[dict]:
        out = [{"name": f"refs/heads/{b}", "oid": oid} for b, oid in sorted(repo.branches.items())]
        out += [{"name": f"refs/tags/{t}", "oid": oid} for t, oid in sorted(repo.tags.items())]
        return out

    def file_bytes(self, project: str, repo: str, path: str) -> bytes:
        """The content of a committed file, joined from its chunks."""
        return b"".join(self.chunks[h] for h, _ in self.repos[(project, repo)].files[path])  # type: ignore[misc]

    # -- routes ------------------------------------------------------------
    def register(self, router: Router) -> None:
        base = "/project/{project}/repos/{repo}"
        router.add("POST", "/artifact-storage/v1/token", self.mint)
        router.add("GET", "/project/{project}/repos", self.list_repos)
        router.add("POST", base, self.create_repo)
        router.add("DELETE", base, self.delete_repo)
        router.add("POST", base + "/fork/{base_repo}", self.fork_repo)
        router.add("PUT", base + "/status", self.set_status)
        router.add("GET", base + "/branches", self.list_branches)
        router.add("DELETE", base + "/branches/{branch}", self.delete_branch)
        router.add("GET", base + "/refs", self.list_refs)
        router.add("GET", base + "/admin/operations", self.list_operations)
        router.add("POST", base + "/ingest/sessions", self.open_session)
        router.add("POST", base + "/ingest/sessions/{session}/missing", self.missing)
        router.add("PUT", base + "/ingest/sessions/{session}/chunks", self.put_chunks)
        router.add("POST", base + "/commits", self.commit)
        self.platform.server.whole_body_paths.append(compile_pattern(base + "/ingest/sessions/{session}/chunks"))

    # -- credentials -------------------------------------------------------
    def mint(self, req: Request) -> Reply:
        denied = self.platform.auth.check_bearer(req)
        if denied:
            return denied
        org = req.header("X-Forwarded-Organization-Id")
        project = req.header("X-Forwarded-Project-Id")
        key = self.platform.auth.api_keys.get(req.bearer)
        if key is not None and (org is not None or project is not None):
            return error_reply(400, "forwarded organization or project sent with an API key")
        if (org is None) != (project is None):
            return error_reply(400, "forwarded organization and project go together")
        if project is None:
            project = key.project_id if key is not None and key.project_id else "proj-1"
        try:
            body = req.json()
        except ValueError:
            return error_reply(400, "body is not JSON")
        if not isinstance(body, dict) or set(body) - {"repo"}:
            return error_reply(400, "unexpected body")
        repo = body.get("repo")
        with self._lock:
            n = next(self._ids)
        cred = Credential(
            token=f"gtok-{n:04d}-{hashlib.sha256(str(n).encode()).hexdigest()[:12]}",
            username="x-git-token",
            pattern=repo if repo is not None else "*",
            project=project,
            scopes=["git:read", "git:write"] if repo is not None else ["repo:admin", "git:read", "git:write"],
        )
        self.credentials[cred.token] = cred
        return json_reply({
            "token": cred.token, "tokenType": "git", "expiresAt": self.expires_at,
            "gitUsername": cred.username, "repoPattern": cred.pattern, "scopes": cred.scopes,
        })

    def _basic(self, req: Request) -> tuple[str, str] | None:
        auth = req.header("Authorization") or ""
        if not auth.startswith("Basic "):
            return None
        try:
            user, _, password = base64.b64decode(auth[6:], validate=True).decode().partition(":")
        except ValueError:
            return None
        return user, password

    def _check(self, req: Request, project: str, repo: str | None, admin: bool = False) -> Reply | None:
        """None when the Basic credential may act on this project (and repository)."""
        if req.bearer is not None or req.has_header("X-Forwarded-Project-Id"):
            return error_reply(400, "the Git service takes only Basic authorization")
        basic = self._basic(req)
        if basic is None:
            return error_reply(401, "missing Basic credential")
        user, password = basic
        if admin:
            if user != self.admin_username or password != self.admin_token:
                return error_reply(401, "bad admin credential")
            return None
        cred = self.credentials.get(password)
        if cred is None or cred.username != user:
            return error_reply(401, "bad credential")
        if cred.project != project:
            return error_reply(403, "credential is for another project")
        if cred.pattern != "*" and (repo is None or cred.pattern != repo):
            return error_reply(403, "credential is for another repository")
        return None

    def _repo(self, project: str, repo: str) -> RepoState:
        found = self.repos.get((project, repo))
        if found is None:
            raise HttpError(404, f"repo {repo} not found")
        return found

    # -- repositories ------------------------------------------------------
    def list_repos(self, req: Request, project: str) -> Reply:
        denied = self._check(req, project, None)
        if denied:
            return denied
        repos = [r.doc() for (p, _), r in sorted(self.repos.items()) if p == project]
        return json_reply({"project": project, "repos": repos})

    def create_repo(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        if (project, repo) in self.repos:
            return error_reply(409, f"repo {repo} already exists")
        body = req.json()
        state = self.add_repo(project, repo, default_branch=body.get("default_branch", "main"))
        self._operation(state, "create")
        return json_reply(state.doc(), status=201)

    def delete_repo(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        self._repo(project, repo)
        del self.repos[(project, repo)]
        return Reply(status=204)

    def fork_repo(self, req: Request, project: str, repo: str, base_repo: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        base = self._repo(project, base_repo)
        if (project, repo) in self.repos:
            return error_reply(409, f"repo {repo} already exists")
        state = self.add_repo(project, repo, base.default_branch, branches=base.branches, tags=base.tags)
        state.files = dict(base.files)
        self._operation(state, "fork", related_repo=base_repo)
        return json_reply(state.doc(), status=201)

    def set_status(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        status = req.q("status")
        if status not in ("readonly", "active"):
            return error_reply(400, f"bad status {status}")
        self._repo(project, repo).status = status
        return Reply(status=204)

    def list_branches(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        state = self._repo(project, repo)
        branches = [{"name": b, "ref_name": f"refs/heads/{b}", "oid": oid} for b, oid in sorted(state.branches.items())]
        return json_reply({"repo": repo, "branches": branches})

    def delete_branch(self, req: Request, project: str, repo: str, branch: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        state = self._repo(project, repo)
        if branch not in state.branches:
            return error_reply(404, f"branch {branch} not found")
        old = state.branches.pop(branch)
        self._operation(state, "delete-branch", refs=[{"name": f"refs/heads/{branch}", "old": old, "new": None}])
        return Reply(status=204)

    def list_refs(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        return json_reply({"repo": repo, "refs": self.refs(self._repo(project, repo))})

    def list_operations(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check(req, project, repo, admin=True)
        if denied:
            return denied
        return json_reply({"repo": repo, "operations": self._repo(project, repo).operations})

    def _operation(self, repo: RepoState, kind: str, **fields: Any) -> dict:
        op = {
            "op_id": f"op-{len(repo.operations) + 1:04d}", "repo": repo.name, "network": None,
            "parent_op_id": repo.operations[-1]["op_id"] if repo.operations else None,
            "actor": "x-git-token", "at_secs": 1765700000 + len(repo.operations), "kind": kind,
            "result": "ok", "refs": [], "pack_ids": [], "old_pack_ids": [], "related_repo": None,
            "status": None, "old_pack_count": 0, "object_count": 0, "pack_bytes": 0,
        }
        op.update(fields)
        repo.operations.append(op)
        return op

    # -- push --------------------------------------------------------------
    def open_session(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        self._repo(project, repo)
        if req.body_size:
            return error_reply(400, "opening a session takes no body")
        with self._lock:
            sid = f"sess-{next(self._ids):04d}"
        self.sessions[sid] = IngestSession(sid, project, repo)
        lo, avg, hi = self.cdc
        return json_reply({
            "session_id": sid, "cdc_min_bytes": lo, "cdc_avg_bytes": avg, "cdc_max_bytes": hi,
            "max_hashes_per_query": self.max_hashes_per_query, "max_chunk_bytes": self.max_chunk_bytes,
        })

    def _session(self, req: Request, project: str, repo: str, session: str) -> IngestSession:
        found = self.sessions.get(session)
        if found is None or found.project != project or found.repo != repo:
            raise HttpError(404, f"session {session} not found")
        return found

    def missing(self, req: Request, project: str, repo: str, session: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        self._session(req, project, repo, session)
        body = req.json()
        hashes = body.get("hashes") if isinstance(body, dict) else None
        if not isinstance(hashes, list) or not all(isinstance(h, str) and HEX64.match(h) for h in hashes):
            return error_reply(400, "hashes must be 64 lower-case hex digits each")
        if len(hashes) > max(self.max_hashes_per_query, 1):
            return error_reply(400, "too many hashes in one query")
        return json_reply({"missing": [h for h in hashes if h not in self.chunks]})

    def put_chunks(self, req: Request, project: str, repo: str, session: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        state = self._session(req, project, repo, session)
        data = req.body or b""
        records, pos = [], 0
        while pos < len(data):
            if len(data) - pos < 36:
                return error_reply(400, f"truncated record header at {pos}")
            digest = data[pos:pos + 32]
            (size,) = struct.unpack(">I", data[pos + 32:pos + 36])
            chunk = data[pos + 36:pos + 36 + size]
            if len(chunk) != size:
                return error_reply(400, f"truncated chunk at {pos}")
            if hashlib.sha256(chunk).digest() != digest:
                return error_reply(400, f"chunk {digest.hex()} does not match its data")
            records.append((digest.hex(), chunk))
            pos += 36 + size
        token = req.q("file")
        if token is not None:
            total, offset = int(req.q("file_total") or -1), int(req.q("file_offset") or -1)
            stream = state.streams.setdefault(token, {"total": total, "received": 0})
            if stream["total"] != total or stream["received"] != offset:
                return error_reply(400, f"stream {token} expected offset {stream['received']}, got {offset}")
            stream["received"] += sum(len(c) for _, c in records)
        for h, chunk in records:
            self.chunks[h] = chunk if self.keep_chunk_data else len(chunk)
        return Reply(status=204)

    def commit(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check(req, project, repo)
        if denied:
            return denied
        state = self._repo(project, repo)
        body = req.json()
        session = self._session(req, project, repo, body.get("session_id", ""))
        if state.status != "active":
            return error_reply(409, f"repo {repo} is archived")
        branch = body["branch"]
        current = state.branches.get(branch)
        if "expect_oid" in body and body["expect_oid"] != current:
            return error_reply(409, f"branch {branch} is at {current or 'no commit'}, not {body['expect_oid']}")
        files: dict[str, list[tuple[str, int]]] = {}
        for f in body["files"]:
            chunks = [(c["hash"], c["size"]) for c in f["chunks"]]
            token = f.get("file_token")
            if token is not None:
                stream = session.streams.get(token)
                if stream is None or stream["received"] != stream["total"] or stream["total"] != sum(s for _, s in chunks):
                    return error_reply(400, f"stream {token} of {f['path']} is incomplete")
            for h, size in chunks:
                if h not in self.chunks:
                    return error_reply(400, f"chunk {h} of {f['path']} is missing")
            files[f["path"]] = chunks
        tree = hashlib.sha1(repr(sorted(files.items())).encode()).hexdigest()
        commit = hashlib.sha1(f"{tree} {current} {body['message']} {len(state.commits)}".encode()).hexdigest()
        state.files.update(files)
        state.branches[branch] = commit
        state.commits.append({"commit": commit, "tree": tree, "parent": current, "body": body, "at": time.time()})
        self._operation(state, "push", refs=[{"name": f"refs/heads/{branch}", "old": current, "new": commit}],
                        object_count=len(files) + 2)
        return json_reply({"commit": commit, "tree": tree, "ref_name": f"refs/heads/{branch}",
                           "parent": current, "created": current is None})
