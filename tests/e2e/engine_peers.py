"""A real Docker Engine API for end-to-end tests: podman's API service and a local registry.

`EnginePeers(htpasswd=None)` starts, with all state in a private temporary directory,
`podman system service` on a Unix socket (vfs storage, runc, the registry marked insecure)
and `docker-registry` on a free loopback port (optionally behind htpasswd basic auth), and
stops both by process id. `base_image` is a tiny image built from the host's own /bin/sh,
with stand-ins for `python3` and /usr/local/bin/function-executor, so that the Dockerfiles qm
generates (their last RUN installs the SDK with pip) build without a network.

    peers = EnginePeers()
    try:
        peers.start()
        env = {"DOCKER_HOST": peers.docker_host}
        ...
    finally:
        peers.stop()
"""

from __future__ import annotations

import base64
import http.client
import io
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tarfile
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

BASE_IMAGE = "qm-test-base:1"


def available() -> str | None:
    """Why the peers cannot run here, or None when they can."""
    for program in ("podman", "docker-registry", "runc"):
        if shutil.which(program) is None:
            return f"{program} is not installed"
    if os.geteuid() != 0:
        return "podman's rootful service needs root"
    return None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path: str, timeout: float = 120):
        super().__init__("localhost", timeout=timeout)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


class EnginePeers:
    def __init__(self, htpasswd: tuple[str, str] | None = None):
        self.htpasswd = htpasswd
        self.dir: Path | None = None
        self.podman: subprocess.Popen | None = None
        self.registry: subprocess.Popen | None = None
        self.port = 0

    @property
    def socket_path(self) -> str:
        return str(self.dir / "podman.sock")

    @property
    def docker_host(self) -> str:
        return "unix://" + self.socket_path

    @property
    def registry_host(self) -> str:
        return f"127.0.0.1:{self.port}"

    def env(self) -> dict[str, str]:
        d = self.dir
        return {
            "CONTAINERS_STORAGE_CONF": str(d / "storage.conf"),
            "CONTAINERS_CONF": str(d / "containers.conf"),
            "CONTAINERS_REGISTRIES_CONF": str(d / "registries.conf"),
            "TMPDIR": str(d / "tmp"),
        }

    def start(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="qm-engine-"))
        d = self.dir
        (d / "tmp").mkdir()
        self.port = free_port()
        (d / "storage.conf").write_text(
            f'[storage]\ndriver = "vfs"\ngraphroot = "{d}/root"\nrunroot = "{d}/runroot"\n')
        (d / "containers.conf").write_text(
            f'[engine]\ntmp_dir = "{d}/tmp"\nevents_logger = "file"\ncgroup_manager = "cgroupfs"\n'
            'runtime = "runc"\n')
        (d / "registries.conf").write_text(
            f'unqualified-search-registries = []\n[[registry]]\nlocation = "{self.registry_host}"\n'
            'insecure = true\n')
        registry = (f"version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: {d}/registry\n"
                    f"http:\n  addr: {self.registry_host}\n")
        if self.htpasswd:
            import crypt  # noqa: PLC0415 - deprecated, but the only bcrypt in the standard library
            user, password = self.htpasswd
            line = f"{user}:{crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH))}\n"
            (d / "htpasswd").write_text(line)
            registry += f"auth:\n  htpasswd:\n    realm: qm-test\n    path: {d}/htpasswd\n"
        (d / "registry.yml").write_text(registry)
        env = {**os.environ, **self.env()}
        self.podman = subprocess.Popen(
            ["podman", "system", "service", "--time=0", self.docker_host],
            env=env, stdout=open(d / "podman.log", "wb"), stderr=subprocess.STDOUT)
        self.registry = subprocess.Popen(
            ["docker-registry", "serve", str(d / "registry.yml")],
            env=env, stdout=open(d / "registry.log", "wb"), stderr=subprocess.STDOUT)
        self._wait_ready()
        self._build_base_image()

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                status, _, _ = self.request("GET", "/_ping")
                if status == 200 and self._registry_answers():
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("podman or docker-registry did not start; see " + str(self.dir))

    def _registry_answers(self) -> bool:
        try:
            urllib.request.urlopen(f"http://{self.registry_host}/v2/", timeout=2)
            return True
        except urllib.error.HTTPError as e:
            return e.code == 401
        except OSError:
            return False

    def request(self, method: str, path: str, body: bytes | None = None,
                headers: dict[str, str] | None = None):
        conn = UnixConnection(self.socket_path)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def _build_base_image(self) -> None:
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as tar:
            def add_file(name: str, source: str, mode: int = 0o755):
                data = Path(source).read_bytes()
                info = tarfile.TarInfo(name)
                info.size, info.mode = len(data), mode
                tar.addfile(info, io.BytesIO(data))

            def add_text(name: str, text: str, mode: int = 0o755):
                data = text.encode()
                info = tarfile.TarInfo(name)
                info.size, info.mode = len(data), mode
                tar.addfile(info, io.BytesIO(data))

            add_file("rootfs/bin/sh", os.path.realpath("/bin/sh"))
            add_file("rootfs/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6")
            add_file("rootfs/lib64/ld-linux-x86-64.so.2", os.path.realpath("/lib64/ld-linux-x86-64.so.2"))
            add_text("rootfs/usr/bin/python3", "#!/bin/sh\nexit 0\n")
            add_text("rootfs/usr/local/bin/function-executor", "#!/bin/sh\nexit 0\n")
            # `USER root` in the generated Dockerfiles needs the user to exist.
            add_text("rootfs/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0o644)
            add_text("rootfs/etc/group", "root:x:0:\n", 0o644)
            add_text("Dockerfile", "FROM scratch\nCOPY rootfs/ /\n", 0o644)
        status, _, body = self.request(
            "POST", f"/v1.41/build?t={BASE_IMAGE}&dockerfile=Dockerfile", buf.getvalue(),
            {"Content-Type": "application/x-tar"})
        if status != 200 or b"errorDetail" in body:
            raise RuntimeError(f"building the base image failed: {status} {body[-500:]!r}")

    def images(self) -> list[str]:
        status, _, body = self.request("GET", "/v1.41/images/json")
        names = []
        for image in json.loads(body):
            names += image.get("RepoTags") or []
        return names

    def registry_get(self, path: str):
        req = urllib.request.Request(f"http://{self.registry_host}{path}")
        if self.htpasswd:
            token = base64.b64encode(f"{self.htpasswd[0]}:{self.htpasswd[1]}".encode()).decode()
            req.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read())

    def stop(self) -> None:
        for proc in (self.podman, self.registry):
            if proc is None:
                continue
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.podman = self.registry = None
        if self.dir is not None:
            def force(func, path, _):
                os.chmod(os.path.dirname(path), stat.S_IRWXU)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.unlink(path)
            shutil.rmtree(self.dir, onerror=force)
            self.dir = None
