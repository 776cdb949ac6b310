"""qm build-images against a real engine: podman's Docker Engine API and a local registry."""

from __future__ import annotations

import ctypes
import json
import os
import resource
import shlex
import socket
import subprocess
import sys
import threading
import unittest
from pathlib import Path

import apps_support
from engine_peers import BASE_IMAGE, EnginePeers, available
from qmtest import deep_folders


class TextQmTestCase(apps_support.TextQmTestCase):
    def qm(self, *args, **kw) -> apps_support.Text:
        kw.setdefault("timeout", 300)  # real image builds on a busy machine
        return super().qm(*args, **kw)


APP = f"""
from quillmarsh import Image

api = Image('api', '1.0', '{BASE_IMAGE}').copy('src/', '/app/src/').env('GREETING', 'hello world').run('test -f /app/src/main.py && echo built > /app/marker')
worker = Image(name='worker', base_image='{BASE_IMAGE}')
"""

SIMPLE = """
from quillmarsh import Image

api = Image('api', '1.0', 'python:3.11-slim').run('true')
"""

NOT_BUILT = """
from quillmarsh import Image
api = Image('api', 'bad', '{base}').run('echo before && exit 3')
later = Image('later', 'x', '{base}')
"""


def write_app(work: Path, text: str = APP) -> None:
    (work / "src").mkdir(exist_ok=True)
    (work / "src" / "main.py").write_text("print('hi')\n")
    (work / "app.py").write_text(text)


@unittest.skipIf(available() is not None, available() or "")
class BuildImagesPodmanTest(TextQmTestCase):
    peers: EnginePeers

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.peers = EnginePeers()
        cls.peers.start()

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()
        super().tearDownClass()

    def engine_env(self, **extra):
        return {"DOCKER_HOST": self.peers.docker_host, **extra}

    def test_builds_both_images_with_progress_on_stderr(self):
        write_app(self.work)
        result = self.qm("build-images", "app.py", env=self.engine_env())
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn("\n📦 Building `api:1.0`...\n", result.stderr)
        self.assertIn("✅ Built `api:1.0`\n", result.stderr)
        self.assertIn("✅ Built `worker:latest`\n", result.stderr)
        self.assertIn("STEP", result.stderr)
        images = self.peers.images()
        self.assertTrue(any(name.endswith("/api:1.0") or name == "api:1.0" for name in images), images)
        self.assertTrue(any(name.endswith("/worker:latest") for name in images), images)

    def test_selection_and_tag(self):
        write_app(self.work)
        result = self.qm("build-images", "app.py", "--image-name", "worker", "--tag", "release",
                             env=self.engine_env())
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn("Building `worker:release`", result.stderr)
        self.assertNotIn("api", result.stderr)
        result = self.qm("build-images", "app.py", "--image-name", "web", env=self.engine_env())
        self.assertEqual((result.status, result.stderr),
                         (1, "Error: No image named 'web' found in 'app.py'\n"))

    def test_build_failure_stops_the_run(self):
        write_app(self.work, NOT_BUILT.format(base=BASE_IMAGE))
        result = self.qm("build-images", "app.py", env=self.engine_env())
        self.assertEqual(result.status, 1)
        self.assertIn("Error: Build error: Docker stream error: ", result.stderr)
        self.assertIn("before", result.stderr)
        self.assertNotIn("later", result.stderr)

    def test_push_to_the_local_registry(self):
        write_app(self.work)
        repo = f"{self.peers.registry_host}/team/"
        result = self.qm("build-images", "app.py", "--push", "--repository", repo, "--image-name", "api",
                             env=self.engine_env())
        self.assertEqual(result.status, 0, result.stderr)
        target = f"{self.peers.registry_host}/team/api:1.0"
        self.assertIn(f"🏷️  Tagging `api:1.0` → `{target}`\n", result.stderr)
        self.assertIn(f"✅ Pushed `{target}`\n", result.stderr)
        self.assertIn("team/api", self.peers.registry_get("/v2/_catalog")["repositories"])
        self.assertEqual(self.peers.registry_get("/v2/team/api/tags/list")["tags"], ["1.0"])


@unittest.skipIf(available() is not None, available() or "")
class BuildImagesRegistryAuthTest(TextQmTestCase):
    def test_push_with_credentials_from_the_docker_config(self):
        peers = EnginePeers(htpasswd=("pusher", "s3cr+t/pw"))
        peers.start()
        try:
            write_app(self.work)
            repo = f"{peers.registry_host}/auth"
            env = {"DOCKER_HOST": peers.docker_host}
            denied = self.qm("build-images", "app.py", "--push", "--repository", repo, "--image-name",
                                 "worker", env=env)
            self.assertEqual(denied.status, 1)
            self.assertIn("Error: Push error: ", denied.stderr)

            config = self.home / ".docker"
            config.mkdir()
            (config / "config.json").write_text(json.dumps(
                {"auths": {peers.registry_host: {"username": "pusher", "password": "s3cr+t/pw"}}}))
            result = self.qm("build-images", "app.py", "--push", "--repository", repo, "--image-name",
                                 "worker", env=env)
            self.assertEqual(result.status, 0, result.stderr)
            self.assertNotIn("s3cr+t/pw", result.stderr)
            self.assertEqual(peers.registry_get("/v2/auth/worker/tags/list")["tags"], ["latest"])
        finally:
            peers.stop()


class BuildImagesWithoutEngineTest(TextQmTestCase):
    def test_unusable_engines(self):
        write_app(self.work)
        cases = [
            ({"DOCKER_HOST": "unix:///tmp/qm-no-such.sock"},
             "Error: Failed to connect to Docker daemon: Socket not found: /tmp/qm-no-such.sock\n"),
            ({"DOCKER_HOST": "ssh://host"},
             "Error: Failed to connect to Docker daemon: URI scheme is not supported: ssh://host\n"),
        ]
        for env, err in cases:
            result = self.qm("build-images", "app.py", env=env)
            self.assertEqual((result.status, result.stdout, result.stderr), (1, "", err))
        missing = self.qm("build-images", "nope.py", env=cases[0][0])
        self.assertEqual(missing.stderr, "Error: Application file not found: nope.py\n")

    def test_docker_host_values_the_docker_cli_reads_otherwise(self):
        write_app(self.work)
        cases = [
            # Set but empty is unset: the engine's own socket.
            ("", "Error: Failed to connect to Docker daemon: Socket not found: /var/run/docker.sock\n"
             if not os.path.exists("/var/run/docker.sock") else None),
            ("unix://", "Error: Failed to connect to Docker daemon: Socket path is missing: unix://\n"),
            ("tcp://127.0.0.1:0", "Error: Failed to connect to Docker daemon: Invalid port in "
             "tcp://127.0.0.1:0: a port is a number from 1 to 65535\n"),
        ]
        for host, err in cases:
            if err is None:
                continue
            with self.subTest(host=host):
                result = self.qm("build-images", "app.py", env={"DOCKER_HOST": host}, timeout=30)
                self.assertEqual((result.status, result.stdout, result.stderr), (1, "", err))

    def test_python_warnings_about_the_source_stay_silent(self):
        # python3 3.12 and later print a SyntaxWarning for an invalid escape; this one is made to
        # print every warning, whatever its version.
        bin_dir = self.tmp / "python-bin"
        bin_dir.mkdir()
        wrapper = bin_dir / "python3"
        wrapper.write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} -W always "$@"\n')
        wrapper.chmod(0o755)
        self.extra_path.insert(0, bin_dir)
        write_app(self.work, APP + 'pattern = "\\d+ is 1"\n')
        result = self.qm("build-images", "app.py",
                         env={"DOCKER_HOST": "unix:///tmp/qm-no-such.sock"})
        self.assertEqual((result.status, result.stdout, result.stderr), (
            1, "", "Error: Failed to connect to Docker daemon: Socket not found: /tmp/qm-no-such.sock\n"))


class BuildImagesLocalFilesTest(TextQmTestCase):
    """What build-images reads of the user's files (the application's modules, the template,
    the Docker configuration) is read through the one file reader: a FIFO, a kernel file or a
    file past its limit is refused by name at once, never waited on."""

    def start_engine(self) -> str:
        sock = self.tmp / "engine.sock"
        log = self.tmp / "engine.log"
        self.assertTrue(self.start_fake_engine("--socket", str(sock), "--log", str(log))
                        .startswith("listening on "))
        self.engine_log = log
        return f"unix://{sock}"

    def builds(self) -> list[str]:
        if not self.engine_log.exists():
            return []
        return [json.loads(l)["query"]["t"] for l in self.engine_log.read_text().splitlines()
                if json.loads(l)["path"].endswith("/build")]

    def test_template_and_docker_configuration_that_cannot_be_read_are_named(self):
        host = self.start_engine()
        (self.work / "app.py").write_text(SIMPLE)
        os.symlink("/dev/zero", self.work / "T.dev")
        docker = self.tmp / "docker"
        docker.mkdir()
        os.mkfifo(docker / "config.json")
        big = self.tmp / "big-docker"
        big.mkdir()
        with open(big / "config.json", "wb") as f:
            f.truncate(17 << 20)
        cases = [
            (["--template", "T.dev"], {},
             "Error: Failed to read template 'T.dev': larger than 1 MiB\n"),
            ([], {"DOCKER_CONFIG": str(docker)},
             f"Error: Failed to load Docker config: {docker}/config.json: not a regular file: "
             "a named pipe (FIFO)\n"),
            ([], {"DOCKER_CONFIG": str(big)},
             f"Error: Failed to load Docker config: {big}/config.json: larger than 16 MiB\n"),
        ]
        for args, env, err in cases:
            with self.subTest(args=args, env=env):
                result = self.qm("build-images", "app.py", *args,
                                 env={"DOCKER_HOST": host, **env}, timeout=20)
                self.assertEqual((result.status, result.stdout), (1, ""), result.stderr)
                self.assertTrue(result.stderr.endswith(err), result.stderr)
                self.assertEqual(self.builds(), [])

    def contexts(self) -> list[list]:
        return [json.loads(l)["context"] for l in self.engine_log.read_text().splitlines()
                if json.loads(l)["path"].endswith("/build")]

    def test_the_build_context_keeps_to_the_current_folder(self):
        # Links are followed, and stored as what they lead to, while they stay in the folder;
        # those that lead out (to a private key, to a kernel file) are left out with a warning,
        # as Docker never follows a link out of its context.
        host = self.start_engine()
        elsewhere = self.tmp / "elsewhere"
        elsewhere.mkdir()
        (elsewhere / "id_ed25519").write_text("PRIVATE KEY\n")
        (self.work / "src").mkdir()
        (self.work / "src" / "main.py").write_text("print('hi')\n")
        (self.work / "data.txt").write_text("DATA\n")
        os.symlink(elsewhere / "id_ed25519", self.work / "src" / "leak")
        os.symlink("../data.txt", self.work / "src" / "up")
        os.symlink(elsewhere / "id_ed25519", self.work / "key")
        os.symlink("/proc/cpuinfo", self.work / "cpuinfo")
        os.symlink(elsewhere, self.work / "outside")
        (self.work / "app.py").write_text(
            "from quillmarsh import Image\n"
            "api = Image('api', '1.0', 'python:3.11-slim').copy('src', '/app/src')"
            ".copy('key', '/k').copy('cpuinfo', '/c').copy('outside/id_ed25519', '/o')"
            ".copy('data.txt', '/d')\n")
        result = self.qm("build-images", "app.py", env={"DOCKER_HOST": host}, timeout=60)
        self.assertEqual(result.status, 0, result.stderr)
        why = ": symbolic link leads outside the build context (the current folder)\n"
        self.assertTrue(result.stderr.startswith(
            "".join(f"Warning: skipping {p}{why}" for p in
                    ("src/leak", "key", "cpuinfo", "outside/id_ed25519"))), result.stderr)
        [members] = self.contexts()
        self.assertEqual([m[0] for m in members], ["src", "src/main.py", "src/up", "data.txt", "Dockerfile"])
        self.assertEqual((members[2][1], members[2][3], members[2][4]), ("0", 5, "DATA\n"))
        self.assertNotIn("PRIVATE", json.dumps(members))

    def test_a_file_swapped_for_a_fifo_never_holds_the_build(self):
        # data.txt and a FIFO trade places over and over while builds run: each build either
        # archives the file or refuses what it found, and none waits on the FIFO.
        host = self.start_engine()
        (self.work / "app.py").write_text(
            "from quillmarsh import Image\n"
            "api = Image('api', '1.0', 'python:3.11-slim').copy('data.txt', '/d')\n")
        (self.work / "data.txt").write_text("DATA\n")
        os.mkfifo(self.work / "swap")
        libc = ctypes.CDLL(None, use_errno=True)
        exchange = 2  # RENAME_EXCHANGE
        a, b = os.fsencode(self.work / "data.txt"), os.fsencode(self.work / "swap")
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                libc.renameat2(-100, a, -100, b, exchange)

        swapper = threading.Thread(target=swap, daemon=True)
        swapper.start()
        outcomes: dict[str, int] = {}
        try:
            for _ in range(int(os.environ.get("QM_SWAP_RUNS", "200"))):
                # A build takes well under a second; one waiting on the FIFO waits for ever, so
                # the time allowed is wide enough for a machine under any load to finish one,
                # and the first that does not ends the test.
                try:
                    result = self.qm("build-images", "app.py", env={"DOCKER_HOST": host}, timeout=180)
                except subprocess.TimeoutExpired:
                    outcomes["hung"] = outcomes.get("hung", 0) + 1
                    break
                if result.status == 0:
                    skipped = ("Warning: skipping data.txt: a named pipe (FIFO), not a regular file "
                               "or directory\n") in result.stderr
                    kind = "skipped" if skipped else "archived"
                elif "data.txt changed while being archived" in result.stderr:
                    kind = "changed"
                else:
                    kind = result.stderr
                outcomes[kind] = outcomes.get(kind, 0) + 1
        finally:
            stop.set()
            swapper.join()
        self.assertLessEqual(set(outcomes), {"archived", "skipped", "changed"}, outcomes)
        # What was archived is the file, whole, or nothing (the FIFO was met and left out), and
        # never anything of the FIFO.
        for members in self.contexts():
            self.assertIn([(m[1], m[3], m[4]) for m in members if m[0] == "data.txt"],
                          ([("0", 5, "DATA\n")], []))

    def test_a_deep_folder_is_archived_whole(self):
        # A folder nested past what one path may name (4096 bytes) is archived whole, each
        # name a long-name entry that tarfile reads; no real folder on the way is taken for a
        # link out of the current folder, and a link down there that does lead out is left out.
        host = self.start_engine()
        (self.tmp / "secret.txt").write_text("SECRET\n")
        (self.work / "sub").mkdir()
        (self.work / "sub" / "top.txt").write_text("top\n")
        levels, name = 120, "Q" * 40
        below = deep_folders(self.work / "sub", levels, name, {
            "deep.txt": b"deep\n", "leak": str(self.tmp / "secret.txt")})
        (self.work / "app.py").write_text(
            "from quillmarsh import Image\n"
            "api = Image('api', '1.0', 'python:3.11-slim').copy('sub', '/app/sub')\n")
        result = self.qm("build-images", "app.py", env={"DOCKER_HOST": host}, timeout=120)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual([line for line in result.stderr.splitlines() if "skipping" in line], [
            f"Warning: skipping sub/{below}/leak: symbolic link leads outside the build context "
            "(the current folder)"])
        [members] = self.contexts()
        folders = [m[0] for m in members if m[1] == "5"]
        self.assertEqual(folders, ["sub"] + ["/".join(["sub"] + [name] * n) for n in range(1, levels + 1)])
        files = {m[0]: m[4] for m in members if m[1] == "0"}
        self.assertEqual(files, {f"sub/{below}/deep.txt": "deep\n", "sub/top.txt": "top\n",
                                 "Dockerfile": files.get("Dockerfile")})

    def test_a_chain_of_folder_links_under_few_descriptors(self):
        # Each folder of c/0 is entered through a link in the one before (c/3/next -> ../4):
        # none of them holds a descriptor of its own for the rest of the walk, so where the
        # process may open 64 files a chain of 70 is archived whole, with the names GNU tar
        # gives the same folder followed through its links (the walk ran out of descriptors,
        # called a link on the way one that "leads outside" and dropped what lay below it).
        host = self.start_engine()
        chain = 70
        for i in range(chain + 1):
            (self.work / "c" / str(i)).mkdir(parents=True)
            if i < chain:
                os.symlink(f"../{i + 1}", self.work / "c" / str(i) / "next")
        (self.work / "c" / str(chain) / "end.txt").write_text("end\n")
        (self.work / "app.py").write_text(
            "from quillmarsh import Image\n"
            "api = Image('api', '1.0', 'python:3.11-slim').copy('c/0', '/c')\n")
        few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))  # noqa: E731
        proc = subprocess.run(self.qm_argv("build-images", "app.py"), cwd=self.work,
                              env=self.env({"DOCKER_HOST": host}), capture_output=True,
                              stdin=subprocess.DEVNULL, preexec_fn=few, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode()[-2000:])
        [members] = self.contexts()
        tar = subprocess.run(["tar", "--dereference", "-cf", "-", "c/0"], cwd=self.work,
                             capture_output=True, check=True)
        listed = subprocess.run(["tar", "-tf", "-"], input=tar.stdout, capture_output=True,
                                check=True).stdout.decode().splitlines()
        self.assertEqual([m[0] for m in members if m[0] != "Dockerfile"],
                         [name.rstrip("/") for name in listed])
        self.assertEqual([m[4] for m in members if m[0].endswith("/end.txt")], ["end\n"])

    def test_pipes_and_sockets_are_left_out_with_a_warning(self):
        # No archive entry holds them: each is named, and the build goes on without it, as
        # `qm sbx image create` and `qm git push` leave them out.
        host = self.start_engine()
        data = self.work / "data"
        data.mkdir()
        (data / "a.txt").write_text("a\n")
        os.mkfifo(data / "pipe")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(str(data / "run.sock"))
        (self.work / "app.py").write_text(
            "from quillmarsh import Image\n"
            "api = Image('api', '1.0', 'python:3.11-slim').copy('data', '/data')\n")
        result = self.qm("build-images", "app.py", env={"DOCKER_HOST": host}, timeout=60)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stderr.startswith(
            "Warning: skipping data/pipe: a named pipe (FIFO), not a regular file or directory\n"
            "Warning: skipping data/run.sock: a socket, not a regular file or directory\n"), result.stderr)
        [members] = self.contexts()
        self.assertEqual([m[0] for m in members], ["data", "data/a.txt", "Dockerfile"])

    def test_the_application_file_is_not_found_only_when_missing(self):
        host = self.start_engine()
        (self.work / "folder.py").mkdir()
        # /dev/null is the empty input, as an empty file is; an endless device is read no
        # further than the limit.
        for path, kind in (("folder.py", "not a regular file: a directory"), ("/dev/null", None),
                           ("/dev/zero", "larger than 16 MiB")):
            with self.subTest(path):
                result = self.qm("build-images", path, env={"DOCKER_HOST": host}, timeout=20)
                warning = f"Warning: {path} was not read: {kind}; images it declares are not built\n"
                self.assertEqual((result.status, result.stderr), (
                    1, (warning if kind else "") + f"Error: No Image definitions found in '{path}'\n"))
        # The user named it: through a pipe it is read to its end, and so is a template, once
        # for all the images it serves.
        template = "{{ quillmarsh_image }}\nLABEL piped=yes\n"
        qm = shlex.join(self.qm_argv())
        # Its imports are looked for in the current folder, as python3 does for a program it
        # reads from standard input.
        app = SIMPLE + "worker = Image('worker', '2', 'python:3.11-slim')\nimport helper\n"
        (self.work / "helper.py").write_text(
            "from quillmarsh import Image\nextra = Image('extra', '3', 'python:3.11-slim')\n")
        result = self.run_program(
            ["bash", "-c", f"{qm} build-images /dev/stdin --template <(printf %s {shlex.quote(template)})"],
            stdin=app, env={"DOCKER_HOST": host}, timeout=60)
        self.assertEqual(result.status, 0, result.err)
        builds = [json.loads(l) for l in self.engine_log.read_text().splitlines()
                  if json.loads(l)["path"].endswith("/build")]
        self.assertEqual([b["query"]["t"] for b in builds], ["api:1.0", "worker:2", "extra:3"])
        for b in builds:
            self.assertTrue(b["dockerfile"].endswith("LABEL piped=yes"), b["dockerfile"])

    def test_a_stream_line_that_is_not_json_is_shown_as_such(self):
        sock = self.tmp / "bad.sock"
        self.assertTrue(self.start_fake_engine("--socket", str(sock), "--scenario", "bad-json-long")
                        .startswith("listening on "))
        (self.work / "app.py").write_text(SIMPLE)
        result = self.qm("build-images", "app.py", env={"DOCKER_HOST": f"unix://{sock}"}, timeout=30)
        self.assertEqual(result.status, 1, result.stderr)
        self.assertTrue(result.stderr.endswith(
            "Error: Build error: the Docker engine sent a line that is not JSON: \\x1b[31mred\\x07 "
            + "z" * 190 + " \u2026 (111 more bytes)\n"), result.stderr[-400:])

    def test_a_module_that_cannot_be_read_is_named_and_the_others_are_built(self):
        host = self.start_engine()
        (self.work / "app.py").write_text(SIMPLE + "import helper\nimport big\n")
        os.symlink("/proc/self/status", self.work / "helper.py")
        with open(self.work / "big.py", "wb") as f:
            f.truncate((16 << 20) + 1)
        result = self.qm("build-images", "app.py", env={"DOCKER_HOST": host}, timeout=20)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertTrue(result.stderr.startswith(
            "Warning: helper.py was not read: a kernel file: "), result.stderr)
        self.assertIn("; images it declares are not built\n"
                      "Warning: big.py was not read: larger than 16 MiB; images it declares are "
                      "not built\n\n📦 Building `api:1.0`...\n", result.stderr)
        self.assertEqual(self.builds(), ["api:1.0"])
        # The application file itself: nothing of it is read, and it says so.
        (self.work / "kernel.py").symlink_to("/proc/self/status")
        result = self.qm("build-images", "kernel.py", env={"DOCKER_HOST": host}, timeout=20)
        self.assertEqual(result.status, 1)
        self.assertTrue(result.stderr.startswith("Warning: kernel.py was not read: a kernel file: "),
                        result.stderr)
        self.assertTrue(result.stderr.endswith("Error: No Image definitions found in 'kernel.py'\n"),
                        result.stderr)


if __name__ == "__main__":
    unittest.main()
