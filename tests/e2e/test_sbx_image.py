"""qm sbx image: the catalogue (ls, describe, rm), snapshot registration, and image builds
(create, import) in the fake platform's builder sandbox."""

from __future__ import annotations

import fcntl
import io
import json
import os
import pty
import re
import resource
import shlex
import signal
import socket
import subprocess
import tarfile
import termios
import threading
import unittest
from pathlib import Path

from qmtest import (DEFAULT_ORG, DEFAULT_PROJECT, DEFAULT_TOKEN, PASS, QmTestCase, Reply,
                    deep_folders, feed_fifo, wait_until)

TEMPLATES = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}/sandbox-templates"
BUILDS = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}/sandbox-template-builds"
GEAR = "\u2699\ufe0f  "
WARN = "\u26a0\ufe0f  "


def table(rows: list[list[str]]) -> str:
    """The list table as the client draws it (ASCII cells)."""
    header = ["Name", "ID", "Snapshot ID"]
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(3)]

    def line(cells: list[str]) -> str:
        return "│ " + " ┆ ".join(c.ljust(w) for c, w in zip(cells, widths)) + " │"

    out = ["┌" + "┬".join("─" * (w + 2) for w in widths) + "┐", line(header),
           "╞" + "╪".join("═" * (w + 2) for w in widths) + "╡"]
    out += [line(r) for r in rows]
    out.append("└" + "┴".join("─" * (w + 2) for w in widths) + "┘")
    return "\n".join(out) + "\n"


class ImageTestCase(QmTestCase):
    wired: bool | None = None  # whether this build has the image commands at all

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.images = self.fake.images
        if ImageTestCase.wired is None:
            probe = self.run_qm("sbx", "image", "ls")
            ImageTestCase.wired = b"is not available in this build" not in probe.stderr
            self.fake.clear_requests()
        if not ImageTestCase.wired:
            self.skipTest("the image commands are not part of this build yet")


class ListTest(ImageTestCase):
    def test_organization_and_project_are_one_segment_each(self):
        for organization, project, error in [
                ("o", "", "Error: Client error: project id must not be empty\n"),
                ("o", "..", "Error: Client error: project id must not be '.' or '..'\n"),
                (".", "p", "Error: Client error: organization id must not be '.' or '..'\n")]:
            self.use_pat(organization=organization, project=project)
            self.assertQm(self.run_qm("sbx", "image", "ls"), 1, "", error)
            self.assertQm(self.run_qm("sbx", "image", "rm", "web"), 1, "", error)
        self.assertEqual(self.fake.requests, [])
        self.use_pat(organization="org/9 x", project="p")
        self.assertQm(self.run_qm("sbx", "image", "ls"), 0, "No images found.\n", "")
        self.assertEqual(self.fake.last("GET").path,
                         "/platform/v1/organizations/org%2F9%20x/projects/p/sandbox-templates")

    def test_empty_one_and_many(self):
        self.assertQm(self.run_qm("sbx", "image", "ls"), 0, "No images found.\n", "")
        self.assertQm(self.run_qm("sbx", "image", "ls", "--json"), 0, "[]\n", "")
        self.images.add_template("web", id="tpl-1", snapshotId="snap-1")
        self.assertQm(self.run_qm("sbx", "image", "ls"), 0,
                      table([["web", "tpl-1", "snap-1"]]) + "1 image\n", "")
        self.images.add_template(None, snapshotId=5)
        self.images.page_size = 1
        self.fake.clear_requests()
        self.assertQm(self.run_qm("sbx", "image", "ls"), 0,
                      table([["web", "tpl-1", "snap-1"], ["-", "-", "-"]]) + "2 images\n", "")
        pages = self.fake.requests_to("GET", TEMPLATES)
        self.assertEqual([(r.q("pageSize"), r.q("pageToken")) for r in pages],
                         [("100", None), ("1", "1")])

    def test_absolute_links_on_the_api_origin_are_followed_others_refused(self):
        self.images.add_template("a", id="1", snapshotId="s1")
        self.images.add_template("b", id="2", snapshotId="s2")
        self.images.page_size = 1
        self.images.next_style = "absolute"
        result = self.run_qm("sbx", "image", "ls", "--json")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(json.loads(result.out), [{"id": "1", "name": "a", "snapshotId": "s1"},
                                                  {"id": "2", "name": "b", "snapshotId": "s2"}])
        self.assertTrue(result.out.startswith('[\n  {\n    "id": "1",'))
        self.images.next_style = "foreign"
        result = self.run_qm("sbx", "image", "ls")
        link = f"http://other.example{TEMPLATES}?pageSize=1&pageToken=1"
        self.assertQm(result, 1, "", f"Error: refusing to follow image list link {link}: it leads "
                                     f"away from {self.api_url}\n")

    def test_error_status(self):
        self.fake.script("GET", TEMPLATES, status=500, body="boom")
        self.assertQm(self.run_qm("sbx", "image", "ls"), 1, "",
                      "Error: failed to list images (HTTP 500 Internal Server Error): boom\n")


class DescribeTest(ImageTestCase):
    def test_direct_lookup_prints_every_member(self):
        self.images.add_template("web", id="tpl-1", public=False, rootfsDiskBytes=10737418240,
                                 dockerfile="FROM a\r\nRUN b\r\n", tags=["x", 1], owner=None)
        self.assertQm(self.run_qm("sbx", "image", "describe", "tpl-1"), 0,
                      "Name:        web\nID:          tpl-1\nSnapshot ID: -\n"
                      "Dockerfile:\n  FROM a\n  RUN b\n"
                      "Owner:       null\n"
                      "Public:      false\n"
                      "RootfsDiskBytes: 10737418240\n"
                      'Tags:        ["x",1]\n', "")

    def test_falls_back_to_the_list_on_404(self):
        self.images.add_template("other", id="tpl-0")
        self.images.add_template("web app", id="tpl-1", snapshotId="s")
        self.images.page_size = 1
        result = self.run_qm("--debug", "sbx", "image", "describe", "web app")
        base = self.api_url + TEMPLATES
        self.assertQm(result, 0, "Name:        web app\nID:          tpl-1\nSnapshot ID: s\n",
                      f"DEBUG image describe: trying direct GET {base}/web%20app\n"
                      "DEBUG image describe: direct lookup returned 404, falling back to paginated list\n"
                      f"DEBUG find_image_in_paginated_list: page 1 GET {base}?pageSize=100\n"
                      f"DEBUG find_image_in_paginated_list: page 2 GET {base}?pageSize=1&pageToken=1\n")
        # The user information of the API URL is left out of the lines.
        url = self.api_url.replace("http://", "http://user:PW-secret@")
        shown = self.run_qm("--debug", "--api-url", url, "sbx", "image", "describe", "web app",
                            env={"QUILLMARSH_PAT": DEFAULT_TOKEN,
                                 "QUILLMARSH_ORGANIZATION_ID": DEFAULT_ORG,
                                 "QUILLMARSH_PROJECT_ID": DEFAULT_PROJECT})
        self.assertEqual((shown.status, shown.err), (0, result.err))
        self.assertQm(self.run_qm("sbx", "image", "describe", "nope"), 1, "",
                      "Error: image 'nope' not found\n")
        self.assertQm(self.run_qm("sbx", "image", "describe", ".."), 1, "",
                      "Error: image name or ID must not be '.' or '..'\n")


class RmTest(ImageTestCase):
    def test_by_name_and_by_id_through_the_list(self):
        self.images.add_template("web", id="tpl-1")
        self.images.add_template("api", id="tpl-2")
        self.assertQm(self.run_qm("sbx", "image", "rm", "web"), 0, "Deleted image 'web'.\n", "")
        self.assertQm(self.run_qm("sbx", "image", "delete", "tpl-2"), 0, "Deleted image 'api'.\n", "")
        deletes = [r.path for r in self.fake.requests_to("DELETE", TEMPLATES + "/{x}")]
        self.assertEqual(deletes, [f"{TEMPLATES}/web", f"{TEMPLATES}/tpl-2", f"{TEMPLATES}/api"])
        self.assertEqual(self.images.templates, [])

    def test_server_error_and_missing(self):
        self.fake.script("DELETE", TEMPLATES + "/{x}", status=500, body="boom", times=1)
        self.assertQm(self.run_qm("sbx", "image", "rm", "web"), 1, "",
                      "Error: Server error: 500 Internal Server Error - boom\n")
        self.assertQm(self.run_qm("sbx", "image", "rm", "web"), 1, "", "Error: image 'web' not found\n")
        self.fake.clear_requests()
        self.assertQm(self.run_qm("sbx", "image", "rm", "."), 1, "",
                      "Error: Client error: template must not be '.' or '..'\n")
        self.assertEqual(self.fake.requests, [])


class RegisterTest(ImageTestCase):
    def test_registers_a_completed_snapshot(self):
        self.images.add_snapshot("snap-1", rootfs_disk_bytes=1073741823, snapshot_format_version="")
        (self.work / "Dockerfile").write_text("FROM ubuntu\n")
        result = self.run_qm("sbx", "image", "register", "web", "snap-1", "--dockerfile",
                             str(self.work / "Dockerfile"), "--public")
        self.assertQm(result, 0, "Registered image 'web' -> snapshot snap-1 (rootfs 0 GiB)\n"
                                 "Template: tpl-1\ns3://snapshots/snap-1\n", "")
        self.assertEqual(self.fake.last("POST", TEMPLATES).body.decode(),
                         '{"name":"web","dockerfile":"FROM ubuntu\\n","snapshotId":"snap-1",'
                         '"snapshotSandboxId":"sbx-src","snapshotUri":"s3://snapshots/snap-1",'
                         '"snapshotSizeBytes":4096,"rootfsDiskBytes":1073741823,"public":true}')

    def test_a_dockerfile_through_a_pipe(self):
        self.images.add_snapshot("snap-1")
        result = self.run_qm("sbx", "image", "register", "web", "snap-1", "--dockerfile", "/dev/stdin",
                             stdin="FROM ubuntu\n")
        self.assertEqual((result.status, result.err), (0, ""))
        self.assertEqual(self.fake.last("POST", TEMPLATES).json()["dockerfile"], "FROM ubuntu\n")
        qm = shlex.join(self.qm_argv())
        result = self.run_program(["bash", "-c", qm + " sbx image register web2 snap-1 --dockerfile "
                                   "<(echo FROM debian)"])
        self.assertEqual((result.status, result.err), (0, ""))
        self.assertEqual(self.fake.last("POST", TEMPLATES).json()["dockerfile"], "FROM debian\n")

    def test_failures(self):
        # /dev/null would be an empty Dockerfile, as an empty file is; an endless device is read
        # no further than the limit.
        for path, why in (("missing", "No such file or directory (os error 2)"),
                          ("/dev/zero", "larger than 1 MiB")):
            result = self.run_qm("sbx", "image", "register", "web", "snap-x", "--dockerfile", path,
                                 timeout=20)
            self.assertQm(result, 1, "", f"Error: failed to read Dockerfile {path}: {why}\n")
        self.assertEqual(self.fake.requests, [])
        (self.work / "Dockerfile").write_text("FROM ubuntu\n")
        result = self.run_qm("sbx", "image", "register", "web", "snap-x", "--dockerfile", "Dockerfile")
        self.assertQm(result, 1, "", "Error: Snapshot not found: snap-x\n")
        self.images.add_snapshot("snap-2", status="local_ready")
        result = self.run_qm("sbx", "image", "register", "web", "snap-2", "--dockerfile", "Dockerfile")
        self.assertQm(result, 1, "", "Error: snapshot snap-2 is not completed (status: local_ready)\n")


class BuildTestCase(ImageTestCase):
    def app(self, dockerfile: str = "FROM alpine\nRUN make\n") -> str:
        app = self.work / "my-app"
        (app / "src").mkdir(parents=True)
        (app / "Dockerfile").write_text(dockerfile)
        (app / ".dockerignore").write_text("*.log\n")
        (app / "src" / "main.c").write_text("int main(){}\n")
        (app / "debug.log").write_text("x")
        secret = self.tmp / "secret.key"
        secret.write_text("PRIVATE")
        os.symlink(secret, app / "secret.key")
        os.symlink(app / "src" / "main.c", app / "main_link.c")
        return str(app / "Dockerfile")

    def builder_id(self) -> str:
        creates = self.fake.requests_to("POST", "/v1/namespaces/default/sandboxes")
        self.assertEqual(len(creates), 1)
        return self.fake.sandboxes.sandboxes and list(self.fake.sandboxes.sandboxes)[-1]

    def deletes(self, sid: str) -> int:
        return len(self.fake.requests_to("DELETE", f"/v1/namespaces/default/sandboxes/{sid}"))


class CreateTest(BuildTestCase):
    def test_base_build_uploads_the_context_and_prints_json(self):
        dockerfile = self.app()
        result = self.run_qm("sbx", "image", "create", dockerfile, "--json", "--memory=-1")
        self.assertEqual(result.status, 0, result.err)
        sid = self.builder_id()
        reply = json.loads(result.out)
        self.assertEqual(result.out, json.dumps(reply, indent=2, sort_keys=True) + "\n")
        self.assertEqual(reply["name"], "my-app")
        self.assertEqual(self.images.contexts[sid], {
            "Dockerfile": b"FROM alpine\nRUN make\n", ".dockerignore": b"*.log\n",
            "src/main.c": b"int main(){}\n", "main_link.c": b"int main(){}\n"})
        err = result.err
        for line in [f"{GEAR}Loading Dockerfile...", f"{GEAR}Selected image name: my-app",
                     f"{GEAR}Build mode: RootfsBase",
                     f"{GEAR}Builder resources: 2.00 CPU, 0 B, 20.0 GiB disk",
                     f"{GEAR}Target rootfs size: 10.0 GiB",
                     f"{WARN}skipping {self.work}/my-app/secret.key: symbolic link leads outside the build context",
                     "Building rootfs from alpine", f"{GEAR}Image 'my-app' registered ({reply['id']})"]:
            self.assertIn(line + "\n", err)
        self.assertNotIn("Creating build context archive:", err)  # no in-place lines off a terminal
        spec = self.images.specs[sid]
        self.assertEqual(spec["upload"]["method"], "PUT")
        self.assertEqual(spec["snapshotUri"], spec["upload"]["uri"])
        self.assertEqual(spec["rootfsDiskBytes"], 10737418240)
        self.assertNotIn("dockerConfigJson", spec)
        create = self.fake.last("POST", "/v1/namespaces/default/sandboxes").json()
        self.assertEqual(create, {"image": "quillmarsh/rootfs-builder:latest",
                                  "resources": {"cpus": 2.0, "memory_mb": -1, "disk_mb": 20480},
                                  "timeout_secs": 300})
        self.assertEqual(self.deletes(sid), 1)
        self.assertEqual(self.fake.proxy and self.fake.sandboxes.sandboxes[sid].files.get(
            "/var/lib/quillmarsh/rootfs-builder/build/context.tar.gz"), None)

    def test_diff_build_signs_upload_and_parent_download(self):
        self.images.add_template("alpine", id="tpl-a", snapshotId="snap-a", rootfsNodeKind="base",
                                 rootfsDiskBytes=5368709120)
        dockerfile = self.app("FROM alpine\n")
        docker = self.tmp / "docker"
        docker.mkdir()
        (docker / "config.json").write_text(json.dumps({"auths": {"r.example": {"auth": "dTpw"}}}))
        result = self.run_qm("sbx", "image", "create", dockerfile, "-n", "web",
                             env={"DOCKER_CONFIG": str(docker)})
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(result.out, "")
        self.assertIn(f"{GEAR}Build mode: RootfsDiff\n", result.err)
        sid = self.builder_id()
        spec = self.images.specs[sid]
        self.assertEqual(spec["rootfsDiskBytes"], 5368709120)
        self.assertEqual(spec["parent"]["download"]["method"], "GET")
        self.assertEqual(json.loads(spec["dockerConfigJson"]), {"auths": {"r.example": {"auth": "dTpw"}}})
        signs = [r.json() for r in self.fake.requests_to("POST", "/api/v1/blob/sign")]
        self.assertEqual(signs[0], {"target": {"kind": "artifact", "rel_path": spec["snapshotRelPath"]},
                                    "op": {"kind": "put_artifact",
                                           "multipart_hint": {"max_parts": 80, "part_size_bytes": 67108864}}})
        prepared = self.fake.last("POST", BUILDS).json()
        self.assertEqual(prepared["parentTemplate"], {"name": "alpine", "public": False, "reference": "alpine",
                                                      "snapshotId": "snap-a", "templateId": "tpl-a"})
        # The credentials document never reaches the terminal.
        self.assertNotIn("dTpw", result.err)

    def test_import_uploads_no_context(self):
        result = self.run_qm("sbx", "image", "import", " docker.io/library/ubuntu:24.04 ", "--json")
        self.assertEqual(result.status, 0, result.err)
        self.assertIn(f"{GEAR}Importing registry image  docker.io/library/ubuntu:24.04 ...\n", result.err)
        self.assertIn(f"{GEAR}Selected image name: ubuntu\n", result.err)
        self.assertNotIn("Uploading build context", result.err)
        sid = self.builder_id()
        self.assertEqual(self.images.specs[sid]["importImageReference"], "docker.io/library/ubuntu:24.04")
        self.assertEqual(json.loads(result.out)["name"], "ubuntu")

    def test_a_dockerfile_handed_over_on_a_descriptor_has_no_context(self):
        # Its folder lists descriptors (or devices), nothing of the user's: no context is
        # packed from it, and its name names no image.
        result = self.run_qm("sbx", "image", "create", "/dev/stdin", stdin="FROM alpine\n")
        self.assertEqual((result.status, result.out), (1, ""))
        self.assertTrue(result.err.endswith(
            "Error: the Dockerfile /dev/stdin is read from a descriptor, whose name says nothing "
            "of the image: name it with --registered-name\n"), result.err)
        self.assertEqual(self.fake.requests, [])
        result = self.run_qm("sbx", "image", "create", "/dev/stdin", "-n", "piped", "--json",
                             stdin="FROM alpine\nRUN make\n")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(json.loads(result.out)["name"], "piped")
        self.assertIn(f"{WARN}the Dockerfile /dev/stdin is read from a descriptor: the build has no "
                      "build context, so COPY and ADD of local files fail\n", result.err)
        self.assertIn(f"{GEAR}Build context: 0 files, 0 B uncompressed, ", result.err)
        self.assertEqual(self.images.contexts[self.builder_id()], {})
        # A pipe under any name, in a folder of the user's too, is no file in that folder: it
        # has no context either, and its image needs a name, asked for before it is read.
        dockerfile = Path(self.app())
        dockerfile.unlink()
        os.mkfifo(dockerfile)
        self.fake.clear_requests()
        result = self.run_qm("sbx", "image", "create", str(dockerfile), timeout=60)
        self.assertEqual((result.status, result.out), (1, ""))
        self.assertTrue(result.err.endswith(
            f"Error: the Dockerfile {dockerfile} is a named pipe (FIFO), not a file in a folder, "
            "whose name says nothing of the image: name it with --registered-name\n"), result.err)
        self.assertEqual(self.fake.requests, [])
        writer = feed_fifo(dockerfile, b"FROM alpine\n")
        result = self.run_qm("sbx", "image", "create", str(dockerfile), "-n", "piped-too", "--json",
                             timeout=60)
        writer.join()
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(json.loads(result.out)["name"], "piped-too")
        self.assertIn(f"{WARN}the Dockerfile {dockerfile} is a named pipe (FIFO), not a file in a "
                      "folder: the build has no build context, so COPY and ADD of local files "
                      "fail\n", result.err)
        self.assertEqual(self.images.contexts[self.builder_id()], {})

    def test_a_terminal_as_the_dockerfile_has_no_context(self):
        """/dev/tty is read as what is typed there, but its folder (/dev, which may hold other
        users' and containers' files) is no build context: the build has none, and the image
        needs a name, which is asked for before anything is read."""
        def typed(*args: str) -> subprocess.CompletedProcess:
            master, slave = pty.openpty()
            proc = subprocess.Popen(
                self.qm_argv(*args), stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=self.env(), cwd=self.work, start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            os.close(slave)
            try:
                os.write(master, b"FROM alpine\nRUN make\n\x04")
                out, err = proc.communicate(timeout=60)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                os.close(master)
            return subprocess.CompletedProcess(args, proc.returncode, out.decode(), err.decode())

        result = typed("sbx", "image", "create", "/dev/tty")
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertTrue(result.stderr.endswith(
            "Error: the Dockerfile /dev/tty is a terminal, not a file in a folder, whose name says "
            "nothing of the image: name it with --registered-name\n"), result.stderr)
        self.assertEqual(self.fake.requests, [])
        result = typed("sbx", "image", "create", "/dev/tty", "-n", "typed", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["name"], "typed")
        self.assertIn(f"{WARN}the Dockerfile /dev/tty is a terminal, not a file in a folder: the "
                      "build has no build context, so COPY and ADD of local files fail\n",
                      result.stderr)
        self.assertEqual(self.fake.last("POST", BUILDS).json()["dockerfile"], "FROM alpine\nRUN make\n")
        sid = self.builder_id()
        with tarfile.open(fileobj=io.BytesIO(self.images.archives[sid])) as archive:
            self.assertEqual(archive.getnames(), [])

    def test_dot_dockerfile_path_names_its_directory(self):
        self.app()
        app = self.work / "my-app"
        result = self.run_qm("sbx", "image", "create", "./Dockerfile", cwd=app)
        self.assertIn(f"{GEAR}Selected image name: my-app\n", result.err)
        self.assertIn(f"Creating build context archive from {app}...", result.err)
        self.assertEqual(self.fake.last("POST", BUILDS).json()["name"], "my-app")

    # --cpus nan, inf or 1e999 would ask for a builder with "cpus": null, which fails only once
    # a build is prepared and left behind: they are refused as sbx create refuses them.
    def test_cpus_that_are_no_number_build_nothing(self):
        self.app()
        for command in (("sbx", "image", "create", "./Dockerfile"),
                        ("sbx", "image", "import", "ubuntu")):
            for value in ("nan", "inf", "1e999"):
                with self.subTest(command=command, value=value):
                    result = self.run_qm(*command, f"--cpus={value}", cwd=self.work / "my-app")
                    self.assertEqual(result.status, 1, result.err)
                    self.assertTrue(result.err.endswith(
                        "Error: --cpus must be a finite number of CPUs\n"), result.err)
        self.assertEqual(self.fake.requests_to("POST"), [])

    def test_namespace_is_one_segment_in_create_poll_and_delete(self):
        for namespace, segment in (("team a/b", "team%20a%2Fb"), ("team%b", "team%25b")):
            with self.subTest(namespace=namespace):
                self.fake.clear_requests()
                result = self.run_qm("sbx", "image", "import", "ubuntu",
                                     env={"DOVECRAG_NAMESPACE": namespace})
                self.assertEqual(result.status, 0, result.err)
                box = f"/v1/namespaces/{segment}/sandboxes"
                paths = [r.path for r in self.fake.requests if r.path.startswith("/v1/")]
                self.assertEqual(paths[0], box)
                sid = list(self.fake.sandboxes.sandboxes)[-1]
                self.assertIn(f"{box}/{sid}", paths[1:-1])  # the readiness poll
                self.assertEqual(set(paths[1:]), {f"{box}/{sid}"})
                self.assertEqual(self.fake.last("DELETE").path, f"{box}/{sid}")

    def test_lost_start_reply_is_recovered_from_the_process_list(self):
        dockerfile = self.app()
        lost = []

        def start_then_drop(req):
            if req.json().get("command") != "tar" or lost:
                return PASS
            lost.append(self.fake.proxy.start_process(req))  # started, but the reply is lost
            return Reply(status=502, body="PROXY_ERROR: upstream reset")

        self.fake.script("POST", "/api/v1/processes", start_then_drop)
        result = self.run_qm("sbx", "image", "create", dockerfile)
        self.assertEqual(result.status, 0, result.err)
        self.assertIn(f"{GEAR}Process start attempt 1 failed; looking for an already-started process...\n",
                      result.err)
        starts = [r.json()["command"] for r in self.fake.requests_to("POST", "/api/v1/processes")]
        self.assertEqual(starts.count("tar"), 1)
        self.assertEqual(len(self.images.contexts[self.builder_id()]), 4)

    def test_dropped_stream_is_replayed_once(self):
        self.images.knobs.extra_lines = ["step 1", "step 2", "step 3"]
        self.images.knobs.drop_stream_after = 2
        result = self.run_qm("sbx", "image", "import", "ubuntu")
        self.assertEqual(result.status, 0, result.err)
        for line in ["step 1", "step 2", "step 3"]:
            self.assertEqual(result.err.count(line + "\n"), 1, result.err)
        self.assertIn("reattaching to process", result.err)


class ContextTest(BuildTestCase):
    def test_files_at_any_depth_and_what_no_archive_holds(self):
        """A context whose files lie deeper than one path may name (4096 bytes, counted from
        the root) is archived whole, each file under its name below the context, and unpacked
        by the builder's tar; a link down there that leads out of the context is left out, and
        so, with a warning that names it, is a pipe or a socket, as build-images and push leave
        them out."""
        top = deep_folders(self.work, 30, "P" * 40, {})
        app = self.work / top / "my-app"
        (app / "src").mkdir(parents=True)
        (app / "Dockerfile").write_text("FROM alpine\n")
        below = deep_folders(app / "src", 75, "Q" * 40, {
            "deep.c": b"int deep;\n", "leak": str(self.tmp / "secret.key")})
        self.assertGreater(len(f"{app}/src/{below}/deep.c"), 4096)
        (self.tmp / "secret.key").write_text("PRIVATE")
        os.mkfifo(app / "pipe")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        here = os.getcwd()
        os.chdir(app)  # a socket's path is short
        try:
            sock.bind("run.sock")
        finally:
            os.chdir(here)
        result = self.run_qm("sbx", "image", "create", str(app / "Dockerfile"), "--json")
        self.assertEqual(result.status, 0, result.err[-2000:])
        warnings = [line for line in result.err.splitlines() if line.startswith(WARN)]
        self.assertEqual(warnings, [
            f"{WARN}skipping {app}/pipe: a named pipe (FIFO), not a regular file or directory",
            f"{WARN}skipping {app}/run.sock: a socket, not a regular file or directory",
            f"{WARN}skipping {app}/src/{below}/leak: symbolic link leads outside the build context"])
        expected = {"Dockerfile": b"FROM alpine\n", f"src/{below}/deep.c": b"int deep;\n"}
        with tarfile.open(fileobj=io.BytesIO(self.images.archives[self.builder_id()])) as archive:
            self.assertEqual({m.name: archive.extractfile(m).read() for m in archive}, expected)
        self.assertEqual(self.images.contexts[self.builder_id()], expected)


    def test_a_chain_of_folder_links_under_few_descriptors(self):
        """Folders each entered through a link in the one before (c/3/next -> ../4) hold no
        descriptor each for the rest of the walk: where the process may open 64 files a chain
        of 70 is archived whole (it failed "Too many open files"), each file under the names
        GNU tar gives it following the same links."""
        app = self.work / "my-app"
        chain = 70
        for i in range(chain + 1):
            (app / "c" / str(i)).mkdir(parents=True)
            if i < chain:
                os.symlink(f"../{i + 1}", app / "c" / str(i) / "next")
        (app / "c" / str(chain) / "end.txt").write_text("end\n")
        (app / "Dockerfile").write_text("FROM alpine\n")
        few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))  # noqa: E731
        proc = subprocess.run(self.qm_argv("sbx", "image", "create", str(app / "Dockerfile"), "--json"),
                              cwd=self.work, env=self.env(), capture_output=True,
                              stdin=subprocess.DEVNULL, preexec_fn=few, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode()[-2000:])
        tar = subprocess.run(["tar", "--dereference", "--hard-dereference", "-cf", "-", "."], cwd=app, capture_output=True,
                             check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
            expected = {os.path.normpath(m.name): archive.extractfile(m).read() for m in archive if m.isfile()}
        self.assertEqual(len(expected), chain + 2)
        self.assertEqual(self.images.contexts[self.builder_id()], expected)

class LocalInputsTest(BuildTestCase):
    """The local inputs of a build (the Dockerfile, .dockerignore, the Docker configuration and
    the archive in TMPDIR) are read, checked and made before anything remote is created: a
    local fault names its path, sends no request and leaves TMPDIR empty."""

    def test_local_faults_end_the_build_before_any_request(self):
        dockerfile = self.app()
        app = self.work / "my-app"
        docker = self.tmp / "docker"
        docker.mkdir()
        config = docker / "config.json"
        tmpdir = self.tmp / "tmpdir"
        tmpdir.mkdir()

        def big(path):
            with open(path, "wb") as f:
                f.truncate(17 << 20)

        def fifo(path):
            path.unlink(missing_ok=True)
            os.mkfifo(path)

        def full_tmpdir(_):
            if os.geteuid() != 0:
                return "needs root to mount a tmpfs"
            disk = self.tmp / "full"
            disk.mkdir()
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", str(disk)],
                              capture_output=True).returncode != 0:
                return "cannot mount a tmpfs"
            self.addCleanup(subprocess.run, ["umount", "-l", str(disk)], capture_output=True)
            (disk / "filler").write_bytes(b"x" * 4096)
            (app / "data.bin").write_bytes(os.urandom(1 << 16))
            return disk

        cases = [
            # name, how to break the input, the path named, the words after it
            # No file in a folder: no context, so the image must be named, before it is read.
            ("Dockerfile a device", lambda: (Path(dockerfile).unlink(), os.symlink("/dev/zero", dockerfile)),
             f"Error: the Dockerfile {dockerfile} is a device, not a file in a folder, "),
            (".dockerignore past its limit", lambda: big(app / ".dockerignore"),
             f"Error: failed to parse {app}/.dockerignore: "),
            # Not passed over as if missing, which would send what it keeps out.
            (".dockerignore a FIFO", lambda: fifo(app / ".dockerignore"),
             f"Error: failed to parse {app}/.dockerignore: "),
            (".dockerignore a folder",
             lambda: ((app / ".dockerignore").unlink(), (app / ".dockerignore").mkdir()),
             f"Error: failed to parse {app}/.dockerignore: "),
            ("config.json a FIFO", lambda: fifo(config),
             f"Error: Failed to load Docker config: {config}: not a regular file: "),
            ("config.json past its limit", lambda: big(config),
             f"Error: Failed to load Docker config: {config}: larger than "),
            ("TMPDIR missing", lambda: {"TMPDIR": str(self.tmp / "absent")},
             f"Error: IO error: cannot create the build context archive in {self.tmp}/absent: "
             "No such file or directory (os error 2)\n"),
            ("TMPDIR full", lambda: full_tmpdir(None), None),
        ]
        for name, breaking, expected in cases:
            with self.subTest(name):
                # Each case breaks one input of a sound build.
                for path, text in ((Path(dockerfile), "FROM alpine\nRUN make\n"),
                                   (app / ".dockerignore", "*.log\n")):
                    if path.is_dir() and not path.is_symlink():
                        path.rmdir()
                    else:
                        path.unlink()
                    path.write_text(text)
                config.unlink(missing_ok=True)
                self.fake.clear_requests()
                env = {"DOCKER_CONFIG": str(docker), "TMPDIR": str(tmpdir)}
                broken = breaking()
                if isinstance(broken, str):
                    self.skipTest(broken)
                if isinstance(broken, dict):
                    env.update(broken)
                elif isinstance(broken, Path):
                    env["TMPDIR"] = str(broken)
                    expected = f"Error: IO error: {broken}/quillmarsh-build-context-"
                result = self.run_qm("sbx", "image", "create", dockerfile, env=env, timeout=20)
                self.assertEqual((result.status, result.out), (1, ""), result.err)
                self.assertIn(expected, result.err)
                if isinstance(broken, Path):
                    self.assertTrue(result.err.endswith(
                        ": No space left on device (os error 28)\n"), result.err)
                    self.assertEqual(os.listdir(broken), ["filler"])
                # Not blamed on a builder, since none was made; nothing was asked of the platform.
                self.assertNotIn("builder", result.err)
                self.assertEqual(self.fake.requests, [])
                self.assertEqual(os.listdir(tmpdir), [])


class InterruptTest(BuildTestCase):
    """Once an interrupt is under way nothing new starts: the builder's removal is the last
    request, whichever step was in flight when the signal came."""

    def main_thread_halted(self, pid: int) -> bool:
        # The main thread waits in pause(2) for the interrupt to end the process.
        try:
            return "pause" in Path(f"/proc/{pid}/wchan").read_text()
        except OSError:
            return False

    def test_no_request_starts_once_the_builder_is_being_removed(self):
        dockerfile = self.app()
        steps = [("POST", "/api/v1/processes"), ("POST", "/api/v1/blob/sign"),
                 ("PUT", "/api/v1/files")]
        for method, path in steps:
            with self.subTest(f"{method} {path}"):
                self.fake.clear_scripts()
                self.fake.clear_requests()
                step, removal = threading.Event(), threading.Event()
                self.addCleanup(step.set)
                self.addCleanup(removal.set)
                self.fake.hold(method, path, step)
                self.fake.hold("DELETE", "/v1/namespaces/default/sandboxes/{x}", removal)
                proc = subprocess.Popen(self.qm_argv("sbx", "image", "create", dockerfile),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.env(),
                                        cwd=str(self.work))
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                wait_until(lambda: self.fake.requests_to(method, path), "the step in flight")
                proc.send_signal(signal.SIGINT)
                # The removal is held, so the process lives on: the step's reply then comes,
                # and qm either halts or starts its next step.
                wait_until(lambda: self.fake.requests_to("DELETE"), "the builder's removal")
                seen = len(self.fake.requests)
                step.set()
                wait_until(lambda: len(self.fake.requests) > seen or
                           self.main_thread_halted(proc.pid), "a halt or a new request")
                removal.set()
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 130, err.decode())
                delete = self.fake.last("DELETE")
                self.assertEqual([f"{r.method} {r.path}" for r in self.fake.requests
                                  if r.seq > delete.seq], [])


class ApiKeyScopeTest(BuildTestCase):
    def test_scope_comes_from_the_key(self):
        self.fake.auth.add_api_key("key-abc", organization_id="org-9", project_id="proj-9")
        result = self.run_qm("sbx", "image", "import", "ubuntu", env={"QUILLMARSH_API_KEY": "key-abc"})
        self.assertEqual(result.status, 0, result.err)
        prepare = self.fake.last("POST", "/platform/v1/organizations/org-9/projects/proj-9/sandbox-template-builds")
        self.assertEqual(prepare.header("Authorization"), "Bearer key-abc")
        self.assertIsNone(prepare.header("X-Forwarded-Organization-Id"))

    def test_failed_introspection(self):
        self.fake.auth.add_api_key("key-abc")
        self.fake.script("POST", "/platform/v1/keys/introspect", PASS, Reply(status=404, body="gone"))
        result = self.run_qm("sbx", "image", "import", "ubuntu", env={"QUILLMARSH_API_KEY": "key-abc"})
        self.assertQm(result, 1, "", None)
        self.assertTrue(result.err.endswith("Error: API key introspection failed (HTTP 404 Not Found): gone\n"),
                        result.err)
        self.assertEqual(self.fake.requests_to("POST", "/v1/namespaces/default/sandboxes"), [])


class ProgressTerminalTest(BuildTestCase):
    def test_archive_and_upload_lines_are_drawn_in_place(self):
        dockerfile = self.app()
        gate = threading.Event()
        self.fake.hold("PUT", "/api/v1/files", gate)
        session = self.qm_tmux("sbx", "image", "create", dockerfile, width=200)
        # The reply is held, so the line stays while the body (or part of it) is sent.
        screen = session.wait_for(re.compile(r"Uploading build context archive: \d+% \("))
        gate.set()
        self.assertEqual(session.wait_exit(), 0)
        self.assertNotIn("Creating build context archive:", screen)  # overwritten in place
        self.assertIn("Build context: 4 files, ", screen)
        self.assertEqual(screen.count("Uploading build context archive:"), 1)
        final = session.capture(history=True)
        self.assertNotIn("Uploading build context archive:", final)  # cleared
        self.assertIn("Untarring build context archive in builder sandbox...", final)


class BuildFailureTest(BuildTestCase):
    def test_out_of_disk_gets_a_hint_and_the_builder_is_deleted(self):
        self.images.knobs.out_of_disk = True
        result = self.run_qm("sbx", "image", "import", "ubuntu")
        sid = self.builder_id()
        self.assertEqual(result.status, 1)
        self.assertEqual(result.out, "")
        self.assertTrue(result.err.endswith(
            "Error: Command '/usr/local/bin/qm-rootfs-build' failed with exit code 1\n"
            "The builder sandbox ran out of disk space. Retry with a larger `builder_disk_mb` / "
            f"`builderDiskMb` / `--builder_disk_mb` value. (builder sandbox: {sid}, build: bld-1)\n"),
            result.err)
        self.assertEqual(self.deletes(sid), 1)

    def test_output_that_is_no_event_stream_fails_after_ten_attachments(self):
        self.images.knobs.drop_stream_after = 0  # the process keeps running
        self.fake.script("GET", "/api/v1/processes/{pid}/output/follow", json={"line": "x"})
        result = self.run_qm("sbx", "image", "import", "ubuntu")
        sid = self.builder_id()
        self.assertTrue(result.err.endswith(
            "Error: Client error: expected text/event-stream response from "
            "/api/v1/processes/100/output/follow, got content-type: application/json "
            f"(builder sandbox: {sid}, build: bld-1)\n"), result.err)
        self.assertEqual(len(self.fake.requests_to("GET", "/api/v1/processes/100/output/follow")), 10)
        self.assertEqual(self.deletes(sid), 1)

    def test_out_of_memory(self):
        self.images.knobs.oom = True
        result = self.run_qm("sbx", "image", "import", "ubuntu")
        self.assertEqual(result.status, 1)
        self.assertIn("failed with exit code -9 (process was killed by the kernel OOM killer)\n"
                      "The builder sandbox ran out of memory.", result.err)

    def test_wait_time_out_deletes_without_diagnosis(self):
        self.fake.sandboxes.create_statuses = ["pending"]
        result = self.run_qm("sbx", "image", "import", "ubuntu")
        sid = self.builder_id()
        self.assertQm(result, 1, "", None)
        self.assertTrue(result.err.endswith(
            f"Error: Sandbox {sid} did not reach 'running' within 120s (builder sandbox: {sid}, build: bld-1)\n"))
        self.assertEqual(self.deletes(sid), 1)
        self.assertEqual(self.fake.requests_to("POST", "/api/v1/processes/run"), [])

    def test_completion_conflict_and_deletion_failure(self):
        self.images.knobs.complete_status = 409
        self.fake.script("DELETE", "/v1/namespaces/default/sandboxes/{x}", status=500, body="nope")
        result = self.run_qm("sbx", "image", "import", "ubuntu")
        sid = self.builder_id()
        self.assertEqual(result.status, 1)
        self.assertIn(f"{WARN}Failed to terminate rootfs builder sandbox {sid} during cleanup: "
                      "Server error: 500 Internal Server Error - nope\n"
                      f"Sandbox {sid} may still be running; remove it with: qm sbx terminate {sid}\n",
                      result.err)
        self.assertTrue(result.err.endswith(
            "Error: failed to complete sandbox image build (HTTP 409 Conflict): conflict "
            f"(builder sandbox: {sid}, build: bld-1)\n"))
        self.assertEqual(self.deletes(sid), 1)

    def test_deletion_failure_after_success_keeps_the_result(self):
        """The builder left running is named, with the command that removes it, whether its
        removal was refused or its connection dropped."""
        for failure in ({"status": 500, "body": "nope"}, {"drop": "close"}):
            with self.subTest(failure=failure):
                self.fake.clear_scripts()
                self.fake.clear_requests()
                self.fake.script("DELETE", "/v1/namespaces/default/sandboxes/{x}", **failure)
                result = self.run_qm("sbx", "image", "import", "ubuntu", "--json")
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(json.loads(result.out)["name"], "ubuntu")
                sid = list(self.fake.sandboxes.sandboxes)[-1]
                self.assertRegex(result.err, f"{WARN}Failed to terminate rootfs builder sandbox "
                                             f"{sid} during cleanup: .*\n"
                                             f"Sandbox {sid} may still be running; remove it with: "
                                             f"qm sbx terminate {sid}\n$")


if __name__ == "__main__":
    unittest.main()
