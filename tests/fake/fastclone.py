"""Fast clone: the manifest and the static artifacts (packs, indexes, large blobs) of
repositories built from real git fixture repositories at test time.

    repo = fake.fastclone.add_fixture("proj-1", "demo")     # git init + commits + tags
    repo.range_mode = "200"             # ignore Range; also "416", "bad-range"
    repo.cut_after["pack"] = 600        # cut the next pack download after 600 bytes
    repo.corrupt_pack = True            # one byte flipped mid-pack, header and trailer kept
    repo.redirect_to_second = {"pack"}  # 302 to the second origin, which serves the same
    repo.absolute_on_second = {"idx"}   # manifest names the second origin directly
    repo.endless = {"pack"}             # the artifact, then junk that never ends
    repo.stall["blob"] = threading.Event()  # half the body, then wait for the event

Routes (below the Git remote URL {api}/{project}/{repo}, which is where the Git service
lives when the API URL is on localhost):
    GET /{project}/{repo}/fast/clone-manifest
    GET /{project}/{repo}/fast/artifacts/{name}
Both want HTTP Basic authorization: a credential minted by the artifact storage
service for the repository, or exactly `expected_basic` when set; requests on the
second origin want none and are recorded in `second_requests`.
"""

from __future__ import annotations

import base64
import itertools
import json
import os
import shutil
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .server import FakeServer, Reply, Request, error_reply, json_reply

_GIT_ENV = {
    "GIT_AUTHOR_NAME": "Fixture", "GIT_AUTHOR_EMAIL": "fixture@example.com",
    "GIT_COMMITTER_NAME": "Fixture", "GIT_COMMITTER_EMAIL": "fixture@example.com",
    "GIT_AUTHOR_DATE": "2024-01-01T00:00:00Z", "GIT_COMMITTER_DATE": "2024-01-01T00:00:00Z",
    "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull,
}


def git(cwd: Path, *args: str, input: bytes | None = None) -> bytes:
    env = {**os.environ, **_GIT_ENV}
    return subprocess.run(["git", *args], cwd=cwd, env=env, input=input, check=True,
                          capture_output=True).stdout


def build_fixture_repo(path: Path, big_blob_bytes: int = 300_000) -> None:
    """A small history: two branches, an annotated and a lightweight tag, a big file."""
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    for i in range(5):
        (path / "src").mkdir(exist_ok=True)
        (path / "src" / f"file{i}.txt").write_text("".join(f"line {j} of {i}\n" for j in range(200)))
        (path / "README.md").write_text(f"# demo\nrevision {i}\n")
        git(path, "add", "-A")
        git(path, "commit", "-q", "-m", f"commit {i}")
        if i == 2:
            git(path, "tag", "-a", "v1.0", "-m", "first release")
    git(path, "tag", "light")
    data = bytes((i * 7919 + (i >> 8)) % 251 for i in range(big_blob_bytes))
    (path / "big.bin").write_bytes(data)
    git(path, "add", "big.bin")
    git(path, "commit", "-q", "-m", "add a big file")
    git(path, "checkout", "-q", "-b", "feature")
    (path / "feature.txt").write_text("feature work\n")
    git(path, "add", "feature.txt")
    git(path, "commit", "-q", "-m", "feature")
    git(path, "checkout", "-q", "main")


@dataclass
class Artifact:
    name: str
    data: bytes


@dataclass
class FastCloneRepo:
    project: str
    repo: str
    source: Path
    artifacts: dict[str, Artifact] = field(default_factory=dict)
    manifest: dict = field(default_factory=dict)
    # misbehaviour
    range_mode: str = "206"  # "206", "200" (ignores Range), "416", "bad-range"
    cut_after: dict[str, int] = field(default_factory=dict)  # kind -> bytes, next download only
    corrupt_pack: bool = False
    redirect_to_second: set[str] = field(default_factory=set)  # kinds: "pack", "idx", "blob"
    absolute_on_second: set[str] = field(default_factory=set)
    manifest_override: Any = None  # a dict, or raw bytes, served instead
    endless: set[str] = field(default_factory=set)  # kinds whose body never ends
    endless_sent: dict[str, int] = field(default_factory=dict)  # kind -> bytes sent
    stall: dict[str, threading.Event] = field(default_factory=dict)  # kind -> release

    def kind_of(self, name: str) -> str:
        return "pack" if name.endswith(".pack") else "idx" if name.endswith(".idx") else "blob"


class FastCloneService:
    def __init__(self, platform: Any):
        self.platform = platform
        self.repos: dict[tuple[str, str], FastCloneRepo] = {}
        self.expected_basic: tuple[str, str] | None = None
        self._tmp = tempfile.TemporaryDirectory(prefix="qm-fake-fastclone-")
        self._second: FakeServer | None = None
        self._lock = threading.Lock()

    # -- setup -------------------------------------------------------------
    def register(self, router) -> None:
        router.add("GET", "/{project}/{repo}/fast/clone-manifest", self.get_manifest)
        router.add("GET", "/{project}/{repo}/fast/artifacts/{name}", self.get_artifact)

    @property
    def second(self) -> FakeServer:
        """Another origin (another port) that serves every repository's artifacts."""
        with self._lock:
            if self._second is None:
                self._second = FakeServer("127.0.0.1", 0)
                self._second.router.add("GET", "/static/{project}/{repo}/{name}", self.get_second)
                self._second.start()
            return self._second

    @property
    def second_requests(self) -> list[Request]:
        if self._second is None:
            return []
        with self._second.lock:
            return list(self._second.requests)

    def stop(self) -> None:
        if self._second is not None:
            self._second.stop()
            self._second = None
        self._tmp.cleanup()

    def add_fixture(self, project: str, repo: str, large_blob: bool = True,
                    blob_oid_case: str = "lower") -> FastCloneRepo:
        source = Path(self._tmp.name) / project / repo
        build_fixture_repo(source)
        return self.add_repo(project, repo, source, large_blob=large_blob, blob_oid_case=blob_oid_case)

    def add_repo(self, project: str, repo: str, source: Path, large_blob: bool = True,
                 blob_oid_case: str = "lower", only: list[str] | None = None) -> FastCloneRepo:
        """Pack `source` with git pack-objects (its biggest blob kept out of the pack and
        served as a large blob when `large_blob`) and describe it in a manifest. With
        `only`, the pack holds just those objects (a repository git calls broken)."""
        r = FastCloneRepo(project, repo, source)
        objects = git(source, "rev-list", "--objects", "--all").decode().splitlines()
        oids = only if only is not None else [line.split(" ", 1)[0] for line in objects]
        big = None
        if large_blob:
            sizes = git(source, "cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)",
                        input="\n".join(oids).encode() + b"\n").decode().split("\n")
            blobs = [(int(s.split()[2]), s.split()[0]) for s in sizes if s and s.split()[1] == "blob"]
            big = max(blobs)[1]
            oids = [o for o in oids if o != big]
        out = Path(self._tmp.name) / f"packs-{project}-{repo}"
        out.mkdir(parents=True, exist_ok=True)
        pack_hash = git(source, "pack-objects", "-q", str(out / "pack"),
                        input="\n".join(oids).encode() + b"\n").decode().strip()
        pack = (out / f"pack-{pack_hash}.pack").read_bytes()
        idx = (out / f"pack-{pack_hash}.idx").read_bytes()
        # An independent check that the index matches what index-pack makes of the pack.
        check = Path(self._tmp.name) / f"check-{pack_hash}.pack"
        check.write_bytes(pack)
        git(source, "index-pack", str(check))
        assert (check.with_suffix(".idx")).read_bytes() == idx
        r.artifacts[f"{pack_hash}.pack"] = Artifact(f"{pack_hash}.pack", pack)
        r.artifacts[f"{pack_hash}.idx"] = Artifact(f"{pack_hash}.idx", idx)
        packs = [{
            "pack_id": pack_hash, "pack_hash": pack[-20:].hex(), "source": "verbatim",
            "requires_fix_thin": False, "pack_bytes": len(pack), "idx_bytes": len(idx),
            "object_count": len(oids),
            "pack_path": f"fast/artifacts/{pack_hash}.pack",
            "idx_path": f"fast/artifacts/{pack_hash}.idx",
        }]
        blobs = []
        if big:
            content = git(source, "cat-file", "blob", big)
            r.artifacts[f"{big}.blob"] = Artifact(f"{big}.blob", content)
            blobs.append({"oid": big.upper() if blob_oid_case == "upper" else big,
                          "bytes": len(content), "path": f"fast/artifacts/{big}.blob"})
        refs = []
        for line in git(source, "for-each-ref", "--format=%(objectname) %(refname)").decode().splitlines():
            oid, name = line.split(" ", 1)
            refs.append({"name": name, "oid": oid})
        r.manifest = {
            "version": 1, "source": "verbatim", "repo": repo, "head": "refs/heads/main",
            "refs": refs, "packs": packs, "large_blobs": blobs,
        }
        self.repos[(project, repo)] = r
        return r

    # -- serving -----------------------------------------------------------
    def _check_basic(self, req: Request, project: str, repo: str) -> Reply | None:
        git = getattr(self.platform, "git", None)
        if git is not None and self.expected_basic is None:
            # Credentials minted by the artifact storage service, for this repository.
            return git._check(req, project, repo)
        auth = req.header("Authorization") or ""
        if not auth.startswith("Basic "):
            return error_reply(401, "basic credential required")
        if self.expected_basic is not None:
            user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
            if (user, password) != self.expected_basic:
                return error_reply(401, "bad git credential")
        return None

    def _repo(self, project: str, repo: str) -> FastCloneRepo | None:
        return self.repos.get((project, repo))

    def manifest_doc(self, r: FastCloneRepo, base: str) -> dict:
        doc = json.loads(json.dumps(r.manifest))
        for pack in doc["packs"]:
            for kind, key in (("pack", "pack_path"), ("idx", "idx_path")):
                if kind in r.absolute_on_second:
                    name = pack[key].rsplit("/", 1)[1]
                    pack[key] = f"{self.second.url}/static/{r.project}/{r.repo}/{name}"
        for blob in doc["large_blobs"]:
            if "blob" in r.absolute_on_second:
                name = blob["path"].rsplit("/", 1)[1]
                blob["path"] = f"{self.second.url}/static/{r.project}/{r.repo}/{name}"
        return doc

    def get_manifest(self, req: Request, project: str, repo: str) -> Reply:
        denied = self._check_basic(req, project, repo)
        if denied:
            return denied
        r = self._repo(project, repo)
        if r is None:
            return error_reply(404, f"repo {project}/{repo} not found")
        if r.manifest_override is not None:
            if isinstance(r.manifest_override, (bytes, str)):
                return Reply(body=r.manifest_override, content_type="application/json")
            return json_reply(r.manifest_override)
        return json_reply(self.manifest_doc(r, self.platform.url))

    def get_artifact(self, req: Request, project: str, repo: str, name: str) -> Reply:
        denied = self._check_basic(req, project, repo)
        if denied:
            return denied
        r = self._repo(project, repo)
        if r is None or name not in r.artifacts:
            return error_reply(404, f"artifact {name} not found")
        if r.kind_of(name) in r.redirect_to_second:
            return Reply(status=302, headers=[
                ("Location", f"{self.second.url}/static/{project}/{repo}/{name}")])
        return self._serve(req, r, name)

    def get_second(self, req: Request, project: str, repo: str, name: str) -> Reply:
        r = self._repo(project, repo)
        if r is None or name not in r.artifacts:
            return error_reply(404, f"artifact {name} not found")
        return self._serve(req, r, name)

    @staticmethod
    def _endless(r: FastCloneRepo, kind: str, body: bytes):
        r.endless_sent[kind] = 0
        junk = b"\0" * 65536
        for chunk in itertools.chain([body], itertools.repeat(junk)):
            r.endless_sent[kind] += len(chunk)
            yield chunk

    def _serve(self, req: Request, r: FastCloneRepo, name: str) -> Reply:
        data = r.artifacts[name].data
        kind = r.kind_of(name)
        if kind == "pack" and r.corrupt_pack:
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]
        start = 0
        status = 200
        headers: list[tuple[str, str]] = [("Accept-Ranges", "bytes")]
        rng = req.header("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-") and r.range_mode != "200":
            start = int(rng[6:-1])
            if r.range_mode == "416" or start >= len(data):
                return Reply(status=416, body=b"range not satisfiable",
                             headers=[("Content-Range", f"bytes */{len(data)}")])
            status = 206
            if r.range_mode == "bad-range":
                # Claims another range than the one asked for.
                headers.append(("Content-Range", f"bytes 0-{len(data) - 1}/{len(data)}"))
                start = 0
            else:
                headers.append(("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}"))
        body = data[start:]
        if kind in r.endless:
            return Reply(status=status, headers=headers, chunks=self._endless(r, kind, body),
                         content_type="application/octet-stream")
        release = r.stall.get(kind)
        if release is not None:
            def stalled():
                yield body[:len(body) // 2]
                release.wait(60)
                yield body[len(body) // 2:]
            return Reply(status=status, headers=headers, chunks=stalled(),
                         content_type="application/octet-stream")
        cut = r.cut_after.pop(kind, None)
        if cut is not None:
            headers.append(("Content-Length", str(len(body))))
            return Reply(status=status, headers=headers, chunks=[body[:cut]], framing="length",
                         truncate=True, content_type="application/octet-stream")
        return Reply(status=status, body=body, headers=headers, content_type="application/octet-stream")
