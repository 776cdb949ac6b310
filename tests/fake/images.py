"""Sandbox images: the template catalogue, snapshots, template builds and a builder sandbox.

Platform API (under /platform/v1/organizations/{org}/projects/{project}/):
  sandbox-templates            GET pages (pageSize, pageToken; `next_style` picks relative,
                               absolute, foreign or no links), POST registers a snapshot
  sandbox-templates/{ref}      GET by id, DELETE by registered name (so a delete by id
                               takes the client's fallback through the list)
  sandbox-templates/by-name/{name}   GET
  sandbox-template-builds      POST prepares a build; .../{build}/complete completes it
Control plane: GET snapshots/{id} (namespaced and hosted forms).

A sandbox created from BUILDER_IMAGE is a builder: processes started in it run at once
(mkdir, chmod, /bin/true, tar — a real `tar -xzf` into a temporary directory — and the
rootfs builder, which reads spec.json and writes metadata.json), and their output is
served by GET /api/v1/processes/{pid}/output/follow, replayed from the start on every
attachment. Knobs on `BuilderKnobs` make the builder fail, run out of memory or disk,
drop its stream, and the completion answer 409.
"""

from __future__ import annotations

import itertools
import json
import os
import shutil
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Any

from . import sse
from .server import HttpError, Reply, Request, Router, error_reply, json_reply

BUILDER_IMAGE = "quillmarsh/rootfs-builder:latest"
BUILDER_COMMAND = "qm-rootfs-build --log-format plain"
BUILD_DIR = "/var/lib/quillmarsh/rootfs-builder/build"


@dataclass
class BuilderKnobs:
    exit_code: int = 0
    oom: bool = False  # the builder is killed by the OOM killer; dmesg says so
    out_of_disk: bool = False  # the builder prints ENOSPC and exits 1; df shows 97%
    drop_stream_after: int | None = None  # first attachment breaks after n lines
    extra_lines: list[str] = field(default_factory=list)
    complete_status: int = 200
    prepare_status: int = 200
    command: str = BUILDER_COMMAND
    snapshot_rel_path: bool = True
    metadata: dict | None = None  # replaces the metadata the builder writes


class ImagesService:
    def __init__(self, platform: Any):
        self.platform = platform
        self.templates: list[dict] = []
        self.snapshots: dict[str, dict] = {}
        self.builds: dict[str, dict] = {}
        self.next_style: str = "relative"  # relative | absolute | foreign | none
        self.page_size: int | None = None  # overrides the client's pageSize
        self.knobs = BuilderKnobs()
        self.contexts: dict[str, dict[str, bytes]] = {}  # sandbox -> extracted context files
        self.archives: dict[str, bytes] = {}  # sandbox -> uploaded context archive
        self.specs: dict[str, dict] = {}  # sandbox -> spec.json as the builder read it
        self.health_pings = 0
        self._outputs: dict[tuple[str, int], list[dict]] = {}
        self._attached: set[tuple[str, int]] = set()
        self._final: dict[tuple[str, int], tuple[dict, dict]] = {}
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        self._dirs: dict[str, str] = {}

    # -- scripting ---------------------------------------------------------
    def add_template(self, name: str | None, id: str | None = None, **members: Any) -> dict:
        doc: dict[str, Any] = {}
        if id is not None or name is not None:
            doc["id"] = id if id is not None else f"tpl-{next(self._ids)}"
        if name is not None:
            doc["name"] = name
        doc.update(members)
        self.templates.append(doc)
        return doc

    def add_snapshot(self, snapshot_id: str, **members: Any) -> dict:
        doc = {"snapshot_id": snapshot_id, "status": "completed", "sandbox_id": "sbx-src",
               "snapshot_uri": f"s3://snapshots/{snapshot_id}", "size_bytes": 4096,
               "rootfs_disk_bytes": 10737418240, "snapshot_format_version": "durable_archive_v1"}
        doc.update(members)
        self.snapshots[snapshot_id] = doc
        return doc

    def close(self) -> None:
        for d in self._dirs.values():
            shutil.rmtree(d, ignore_errors=True)

    # -- routes ------------------------------------------------------------
    def register(self, router: Router) -> None:
        auth = self.platform.authed
        base = "/platform/v1/organizations/{org}/projects/{project}"
        router.add("GET", f"{base}/sandbox-templates", auth(self.list_templates))
        router.add("POST", f"{base}/sandbox-templates", auth(self.create_template))
        router.add("GET", f"{base}/sandbox-templates/by-name/{{name}}", auth(self.by_name))
        router.add("GET", f"{base}/sandbox-templates/{{ref}}", auth(self.get_template))
        router.add("DELETE", f"{base}/sandbox-templates/{{ref}}", auth(self.delete_template))
        router.add("POST", f"{base}/sandbox-template-builds", auth(self.prepare_build))
        router.add("POST", f"{base}/sandbox-template-builds/{{build}}/complete", auth(self.complete_build))
        router.add("GET", "/v1/namespaces/{namespace}/snapshots/{sid}", auth(self.get_snapshot))
        router.add("GET", "/snapshots/{sid}", auth(self.get_snapshot))
        router.add("GET", "/api/v1/processes/{ref}/output/follow", auth(self.follow_output))
        router.add("GET", "/api/v1/health", auth(self.health))
        proxy = self.platform.proxy
        proxy.start_hooks.append(self._on_start)
        proxy.run_hooks.append(self._on_run)

    # -- catalogue ---------------------------------------------------------
    def list_templates(self, req: Request, org: str, project: str) -> Reply:
        size = self.page_size or int(req.q("pageSize") or 100)
        start = int(req.q("pageToken") or 0)
        items = self.templates[start:start + size]
        nxt: Any = None
        if start + size < len(self.templates) and self.next_style != "none":
            rel = (f"/platform/v1/organizations/{org}/projects/{project}/sandbox-templates"
                   f"?pageSize={size}&pageToken={start + size}")
            nxt = {"relative": rel, "absolute": self.platform.url + rel,
                   "foreign": "http://other.example" + rel}[self.next_style]
        return json_reply({"items": items, "pagination": {"next": nxt}})

    def _find(self, ref: str, by_id: bool = True, by_name: bool = True) -> dict | None:
        for t in self.templates:
            if (by_id and t.get("id") == ref) or (by_name and t.get("name") == ref):
                return t
        return None

    def get_template(self, req: Request, org: str, project: str, ref: str) -> Reply:
        t = self._find(ref, by_name=False)
        return json_reply(t) if t is not None else error_reply(404, f"template {ref} not found")

    def by_name(self, req: Request, org: str, project: str, name: str) -> Reply:
        t = self._find(name, by_id=False)
        return json_reply(t) if t is not None else error_reply(404, f"template {name} not found")

    def delete_template(self, req: Request, org: str, project: str, ref: str) -> Reply:
        t = self._find(ref, by_id=False)
        if t is None:
            return error_reply(404, f"template {ref} not found")
        self.templates.remove(t)
        return json_reply({})

    def create_template(self, req: Request, org: str, project: str) -> Reply:
        try:
            body = req.json()
        except ValueError:
            return error_reply(400, "body is not JSON")
        for key in ("name", "dockerfile", "snapshotId", "snapshotUri"):
            if not isinstance(body.get(key), str):
                return error_reply(400, f"{key} is required")
        if self._find(body["name"], by_id=False) is not None:
            return error_reply(409, f"template {body['name']} already exists")
        doc = {"id": f"tpl-{next(self._ids)}", **body}
        self.templates.append(doc)
        return json_reply(doc)

    def get_snapshot(self, req: Request, sid: str, namespace: str | None = None) -> Reply:
        snap = self.snapshots.get(sid)
        return json_reply(snap) if snap is not None else error_reply(404, f"snapshot {sid} not found")

    # -- builds ------------------------------------------------------------
    def prepare_build(self, req: Request, org: str, project: str) -> Reply:
        if self.knobs.prepare_status != 200:
            return Reply(status=self.knobs.prepare_status, body="conflict")
        body = req.json()
        n = next(self._ids)
        build_id, snapshot_id = f"bld-{n}", f"snap-{n}"
        doc: dict[str, Any] = {
            "buildId": build_id, "snapshotId": snapshot_id,
            "snapshotUri": f"s3://snapshots/{snapshot_id}",
            "rootfsNodeKind": body.get("rootfsNodeKind", "base"),
            "builder": {"image": BUILDER_IMAGE, "command": self.knobs.command,
                        "cpus": 2.0, "memoryMb": 4096, "diskMb": 20480},
        }
        parent = body.get("parentTemplate")
        if parent:
            tpl = self._find(parent.get("templateId", ""), by_name=False) or {}
            doc["parent"] = {"parentManifestUri": f"s3://snapshots/{parent['snapshotId']}/manifest.json"}
            if "rootfsDiskBytes" in tpl:
                doc["parent"]["rootfsDiskBytes"] = tpl["rootfsDiskBytes"]
        if self.knobs.snapshot_rel_path:
            doc["snapshotRelPath"] = f"snapshots/{snapshot_id}"
        self.builds[build_id] = {"request": body, "reply": doc, "org": org, "project": project}
        return json_reply(doc)

    def complete_build(self, req: Request, org: str, project: str, build: str) -> Reply:
        if self.knobs.complete_status != 200:
            return Reply(status=self.knobs.complete_status, body="conflict")
        info = self.builds.get(build)
        if info is None:
            return error_reply(404, f"build {build} not found")
        body = req.json()
        info["complete"] = body
        doc = {"id": f"tpl-{next(self._ids)}", "name": info["request"]["name"],
               "snapshotId": body["snapshotId"], "snapshotUri": body["snapshotUri"],
               "rootfsNodeKind": body["rootfsNodeKind"], "public": info["request"]["public"],
               "rootfsDiskBytes": body["rootfsDiskBytes"]}
        self.templates.append(doc)
        return json_reply(doc)

    # -- builder sandbox ---------------------------------------------------
    def _is_builder(self, box: Any) -> bool:
        return box.image == BUILDER_IMAGE

    def _dir(self, box: Any) -> str:
        if box.sandbox_id not in self._dirs:
            self._dirs[box.sandbox_id] = tempfile.mkdtemp(prefix="fake-builder-")
        return self._dirs[box.sandbox_id]

    def _on_start(self, box: Any, spec: dict, info: dict) -> None:
        if not self._is_builder(box):
            return
        command, args = spec["command"], [str(a) for a in spec.get("args") or []]
        lines: list[dict] = []
        code: int = 0
        if command in ("mkdir", "chmod", "/bin/true"):
            pass
        elif command == "tar":
            code = self._untar(box, args, lines)
        elif command.endswith("qm-rootfs-build"):
            code = self._build(box, args, lines, info)
        else:
            lines.append(sse.stderr(f"{command}: command not found"))
            code = 127
        final: dict[str, Any] = {"status": "oom_killed" if info.get("oom_killed") else "exited"}
        if code is not None and not info.get("oom_killed"):
            final["exit_code"] = code
        with self._lock:
            self._outputs[(box.sandbox_id, info["pid"])] = lines
            if self.knobs.drop_stream_after is None:
                info.update(final)
            else:  # still running until a whole stream has been served
                self._final[(box.sandbox_id, info["pid"])] = (info, final)

    def _untar(self, box: Any, args: list[str], lines: list[dict]) -> int:
        archive = args[1] if len(args) > 1 else ""
        data = box.files.get(archive)
        if data is None:
            lines.append(sse.stderr(f"tar: {archive}: Cannot open: No such file or directory"))
            return 2
        self.archives[box.sandbox_id] = data
        root = os.path.join(self._dir(box), "context")
        os.makedirs(root, exist_ok=True)
        path = os.path.join(self._dir(box), "context.tar.gz")
        with open(path, "wb") as f:
            f.write(data)
        done = subprocess.run(["tar", "-xzf", path, "-C", root], capture_output=True, text=True)
        for line in (done.stdout.splitlines()):
            lines.append(sse.stdout(line))
        for line in (done.stderr.splitlines()):
            lines.append(sse.stderr(line))
        files: dict[str, bytes] = {}
        for dirpath, _, names in os.walk(root):
            for n in names:
                full = os.path.join(dirpath, n)
                with open(full, "rb") as f:
                    files[os.path.relpath(full, root)] = f.read()
        self.contexts[box.sandbox_id] = files
        return done.returncode

    def _build(self, box: Any, args: list[str], lines: list[dict], info: dict) -> int | None:
        k = self.knobs
        spec_path = args[args.index("--spec") + 1] if "--spec" in args else ""
        meta_path = args[args.index("--metadata-out") + 1] if "--metadata-out" in args else ""
        try:
            spec = json.loads(box.files[spec_path])
        except (KeyError, ValueError):
            lines.append(sse.stderr(f"qm-rootfs-build: cannot read spec {spec_path}"))
            return 2
        self.specs[box.sandbox_id] = spec
        lines.append(sse.stdout(f"Building rootfs from {spec.get('baseImage')}"))
        lines.extend(sse.stdout(x) for x in k.extra_lines)
        if k.out_of_disk:
            lines.append(sse.stderr("write /rootfs/usr/lib/big.so: ENOSPC: no space left on device"))
            return 1
        if k.oom:
            info["oom_killed"] = True
            return None
        if k.exit_code:
            lines.append(sse.stderr("qm-rootfs-build: build failed"))
            return k.exit_code
        lines.append(sse.stdout("Snapshot uploaded"))
        upload = spec.get("upload") or {}
        meta = {
            "snapshot_id": spec.get("snapshotId"),
            "snapshot_uri": upload.get("uri", spec.get("snapshotUri")),
            "snapshot_format_version": "durable_archive_v1",
            "snapshot_size_bytes": 123456789,
            "rootfs_disk_bytes": spec.get("rootfsDiskBytes"),
            "rootfs_node_kind": spec.get("rootfsNodeKind"),
        }
        if spec.get("parent"):
            meta["parent_manifest_uri"] = spec["parent"]["parentManifestUri"]
        if k.metadata is not None:
            meta = k.metadata
        box.files[meta_path] = json.dumps(meta).encode()
        return 0

    def _on_run(self, box: Any, command: str, args: list[str]) -> list[Any] | None:
        if not self._is_builder(box) or command != "/bin/sh" or len(args) < 2:
            return None
        script = args[1]
        events: list[Any] = [sse.started(1)]
        if script.startswith("dmesg"):
            if self.knobs.oom:
                events.append(sse.stdout("[ 12.5] Out of memory: Killed process 4242 (qm-rootfs-build)"))
        elif script.startswith("for path in"):
            use = "97%" if self.knobs.out_of_disk else "41%"
            events.append(sse.stdout("Filesystem 1024-blocks Used Available Capacity Mounted on"))
            events.append(sse.stdout(f"/dev/vda 10255636 9000000 1255636 {use} /"))
        events.append(sse.exited(0))
        return events

    def follow_output(self, req: Request, ref: str) -> Reply:
        box = self.platform.proxy.target(req)
        key = (box.sandbox_id, int(ref)) if ref.isdigit() else None
        with self._lock:
            lines = self._outputs.get(key) if key else None
            first = key not in self._attached
            self._attached.add(key)
        if lines is None:
            return error_reply(404, f"process {ref} not found")
        cut = self.knobs.drop_stream_after
        if first and cut is not None:
            return Reply(chunks=sse.per_event(lines[:cut]), content_type="text/event-stream",
                         truncate=True)
        with self._lock:
            pending = self._final.pop(key, None)
        if pending is not None:
            pending[0].update(pending[1])
        return Reply(chunks=sse.per_event(lines), content_type="text/event-stream")

    def health(self, req: Request) -> Reply:
        self.platform.proxy.target(req)
        self.health_pings += 1
        return json_reply({"healthy": True})
