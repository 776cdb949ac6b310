"""qm build-images against an engine over TCP when DOCKER_TLS_VERIFY asks for TLS.

The certificates are made here with openssl: a CA, the engine's certificate for 127.0.0.1,
and a client certificate the engine requires. The registry password of the Docker
configuration travels in X-Registry-Config: with TLS asked for, no byte of it may reach the
network in clear text, whatever the engine answers.
"""

from __future__ import annotations

import base64
import json
import os
import socket
import subprocess
import threading
import unittest
from pathlib import Path

from qmtest import QmTestCase

PASSWORD = "s3cret-registry-password"

APP = """
from quillmarsh import Image

api = Image('api', '1.0', 'python:3.11-slim').run('true')
"""


def openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(d: Path, name: str) -> None:
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-keyout", f"{name}-key.pem", "-out", f"{name}.pem", cwd=d)


def issue(d: Path, ca: str, name: str, ext: str) -> None:
    (d / f"{name}.ext").write_text(ext + "\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}-key.pem", "-out", f"{name}.csr", cwd=d)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}-key.pem",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem",
            cwd=d)


class DockerTlsTest(QmTestCase):
    start_fake = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import tempfile
        cls._certs = tempfile.TemporaryDirectory(prefix="qm-docker-tls-")
        d = Path(cls._certs.name)
        make_ca(d, "ca")
        make_ca(d, "other-ca")
        issue(d, "ca", "server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth")
        issue(d, "ca", "client", "extendedKeyUsage=clientAuth")
        # The engine's own folder: its certificate and the CA it checks clients with.
        engine = d / "engine"
        engine.mkdir()
        for src, dst in (("server.pem", "server.pem"), ("server-key.pem", "server-key.pem"),
                         ("ca.pem", "ca.pem")):
            (engine / dst).write_bytes((d / src).read_bytes())
        cls.certs = d

    @classmethod
    def tearDownClass(cls):
        cls._certs.cleanup()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        (self.work / "app.py").write_text(APP)
        docker = self.tmp / "docker-config"
        docker.mkdir()
        auth = base64.b64encode(f"robot:{PASSWORD}".encode()).decode()
        (docker / "config.json").write_text(json.dumps(
            {"auths": {"registry.example.com": {"auth": auth}}}))
        self.docker_config = docker

    def client_dir(self, ca: str = "ca", client: bool = True) -> Path:
        d = self.tmp / f"client-{ca}-{client}"
        d.mkdir()
        (d / "ca.pem").write_bytes((self.certs / f"{ca}.pem").read_bytes())
        if client:
            (d / "cert.pem").write_bytes((self.certs / "client.pem").read_bytes())
            (d / "key.pem").write_bytes((self.certs / "client-key.pem").read_bytes())
        return d

    def start_engine(self, tls: bool, port: int = 0) -> tuple[int, Path]:
        log = self.tmp / f"engine-{port}.log"
        args = ["--tcp", str(port), "--log", str(log)]
        if tls:
            args += ["--tls-dir", str(self.certs / "engine")]
        line = self.start_fake_engine(*args)
        if port and not line.startswith("listening on "):
            self.skipTest(f"port {port} is taken here")
        self.assertTrue(line.startswith("listening on 127.0.0.1:"), line)
        return int(line.rsplit(":", 1)[1]), log

    def build(self, env: dict[str, str | None]):
        return self.run_qm("build-images", "app.py", cwd=self.work,
                           env={"DOCKER_CONFIG": str(self.docker_config), **env})

    def test_tls_verify_builds_through_tls_with_the_client_certificate(self):
        port, log = self.start_engine(tls=True)
        cert_dir = self.client_dir()
        for name, env in (
            ("DOCKER_CERT_PATH", {"DOCKER_CERT_PATH": str(cert_dir)}),
            ("DOCKER_TLS", {"DOCKER_CERT_PATH": str(cert_dir), "DOCKER_TLS_VERIFY": None,
                            "DOCKER_TLS": "1"}),
            # Without DOCKER_CERT_PATH the certificates sit beside the Docker configuration.
            ("DOCKER_CONFIG", {"DOCKER_CERT_PATH": None}),
        ):
            with self.subTest(name):
                if name == "DOCKER_CONFIG":
                    for f in ("ca.pem", "cert.pem", "key.pem"):
                        (self.docker_config / f).write_bytes((cert_dir / f).read_bytes())
                r = self.build({"DOCKER_HOST": f"tcp://127.0.0.1:{port}",
                                "DOCKER_TLS_VERIFY": "1", **env})
                self.assertEqual(r.status, 0, r.stderr.decode())
        builds = [json.loads(l) for l in log.read_text().splitlines()
                  if json.loads(l)["path"].endswith("/build")]
        self.assertEqual(len(builds), 3)
        self.assertEqual(builds[0]["registry_config"]["registry.example.com"]["password"], PASSWORD)

    def test_home_docker_is_the_default_certificate_folder(self):
        port, _ = self.start_engine(tls=True)
        (self.home / ".docker").mkdir()
        src = self.client_dir()
        for f in ("ca.pem", "cert.pem", "key.pem"):
            (self.home / ".docker" / f).write_bytes((src / f).read_bytes())
        r = self.run_qm("build-images", "app.py", cwd=self.work,
                        env={"DOCKER_HOST": f"tcp://127.0.0.1:{port}", "DOCKER_TLS_VERIFY": "1"})
        self.assertEqual(r.status, 0, r.stderr.decode())

    def test_an_engine_not_signed_by_ca_pem_is_refused(self):
        port, log = self.start_engine(tls=True)
        r = self.build({"DOCKER_HOST": f"tcp://127.0.0.1:{port}", "DOCKER_TLS_VERIFY": "1",
                        "DOCKER_CERT_PATH": str(self.client_dir("other-ca"))})
        self.assertEqual(r.status, 1)
        self.assertIn("Docker daemon not reachable", r.stderr.decode())
        self.assertFalse(log.exists() and log.read_text())

    def test_tls_asked_for_sends_nothing_in_clear_to_a_plain_listener(self):
        # A listener that answers nothing and keeps every byte it is sent.
        received = bytearray()
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        port = server.getsockname()[1]
        self.addCleanup(server.close)

        def serve():
            while True:
                try:
                    conn, _ = server.accept()
                except OSError:
                    return
                with conn:
                    conn.settimeout(10)
                    try:
                        while chunk := conn.recv(65536):
                            received.extend(chunk)
                            if len(received) > 4:
                                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                                break
                    except OSError:
                        pass
        threading.Thread(target=serve, daemon=True).start()
        cert_dir = self.client_dir()
        # DOCKER_TLS asks for TLS as well (the Docker CLI would not check the engine).
        for host, asking in ((f"tcp://127.0.0.1:{port}", "DOCKER_TLS_VERIFY"),
                             (f"http://127.0.0.1:{port}", "DOCKER_TLS_VERIFY"),
                             (f"tcp://127.0.0.1:{port}", "DOCKER_TLS")):
            with self.subTest(host=host, asking=asking):
                received.clear()
                r = self.build({"DOCKER_HOST": host, asking: "1",
                                "DOCKER_CERT_PATH": str(cert_dir)})
                self.assertEqual(r.status, 1, r.stderr.decode())
                self.assertTrue(received, "qm never connected")
                self.assertEqual(received[0], 0x16, bytes(received[:40]))  # a TLS handshake
                self.assertNotIn(b"X-Registry", received)
                self.assertNotIn(PASSWORD.encode(), received)
                self.assertNotIn(b"_ping", received)

    def test_certificate_files_that_cannot_serve_are_named_before_any_connection(self):
        cases = {}
        missing = self.tmp / "missing"
        missing.mkdir()
        cases["no ca.pem"] = (missing, "ca.pem", "No such file or directory")
        fifo = self.tmp / "fifo"
        fifo.mkdir()
        os.mkfifo(fifo / "ca.pem")
        cases["ca.pem a FIFO"] = (fifo, "ca.pem", "not a regular file")
        kernel = self.tmp / "kernel"
        kernel.mkdir()
        # A regular file by its status whose size says nothing of what it yields.
        os.symlink("/proc/self/status", kernel / "ca.pem")
        cases["ca.pem a kernel file"] = (kernel, "ca.pem", "a kernel file")
        big = self.tmp / "big"
        big.mkdir()
        with open(big / "ca.pem", "wb") as f:
            f.truncate(2 << 20)
        cases["ca.pem too large"] = (big, "ca.pem", "larger than")
        half = self.client_dir()
        (half / "key.pem").unlink()
        cases["cert.pem without key.pem"] = (half, "cert.pem", "key.pem")
        for name, (folder, file, why) in cases.items():
            with self.subTest(name):
                # Port 9 takes no connection: an error about it would mean qm went on.
                r = self.build({"DOCKER_HOST": "tcp://127.0.0.1:9", "DOCKER_TLS_VERIFY": "1",
                                "DOCKER_CERT_PATH": str(folder)})
                err = r.stderr.decode()
                self.assertEqual(r.status, 1, err)
                self.assertIn("Failed to connect to Docker daemon: ", err)
                self.assertIn(str(folder / file), err)
                self.assertIn(why, err)

    def test_an_encrypted_client_key_is_an_error_without_a_prompt(self):
        # The Docker CLI cannot use a key that asks for a passphrase either; qm has none to
        # give, and must neither ask for one on the terminal nor fail outside its own errors.
        port, log = self.start_engine(tls=True)
        key = self.certs / "client-key.pem"
        cases = {
            "PKCS #8": ["pkey", "-in", str(key), "-aes256", "-passout", "pass:secret"],
            "traditional": ["rsa", "-in", str(key), "-aes256", "-traditional", "-passout",
                            "pass:secret"],
        }
        cert_dir = self.client_dir()
        for name, argv in cases.items():
            with self.subTest(name):
                (cert_dir / "key.pem").write_bytes(subprocess.run(
                    ["openssl", *argv], check=True, capture_output=True, timeout=60).stdout)
                self.assertIn(b"ENCRYPTED", (cert_dir / "key.pem").read_bytes())
                r = self.run_qm("build-images", "app.py", cwd=self.work, stdin=b"secret\n",
                                env={"DOCKER_CONFIG": str(self.docker_config),
                                     "DOCKER_HOST": f"tcp://127.0.0.1:{port}",
                                     "DOCKER_TLS_VERIFY": "1", "DOCKER_CERT_PATH": str(cert_dir)})
                err = r.stderr.decode()
                self.assertEqual(r.status, 1, err)
                self.assertIn("Error: Docker daemon not reachable: ", err)
                self.assertNotIn("pass phrase", err)
        self.assertFalse(log.exists() and log.read_text())

    def test_a_password_in_docker_host_is_not_shown(self):
        # Port 9 takes no connection, so each run ends in an error that names the engine.
        cases = [
            ("tcp://robot:hunter2@127.0.0.1:9", "at 127.0.0.1:9: "),
            ("http://robot:hunter2@127.0.0.1:9/", "at 127.0.0.1:9: "),
            ("tcp://robot:hunter2:x@y@127.0.0.1:9", "at 127.0.0.1:9: "),
            ("https://robot:hunter2@127.0.0.1:9", "not supported: https://127.0.0.1:9\n"),
            ("ssh://robot:hunter2@127.0.0.1", "not supported: ssh://127.0.0.1\n"),
        ]
        for host, shown in cases:
            with self.subTest(host=host):
                r = self.build({"DOCKER_HOST": host})
                err = r.stderr.decode()
                self.assertEqual(r.status, 1, err)
                self.assertIn(shown, err)
                self.assertNotIn("hunter2", err)
                self.assertNotIn("robot", err)

    def test_an_address_without_a_port_goes_to_the_engines_own(self):
        # 2375 in plain HTTP, 2376 in TLS, as the Docker CLI has it.
        cert_dir = self.client_dir()
        for port, env in ((2375, {}),
                          (2376, {"DOCKER_TLS_VERIFY": "1", "DOCKER_CERT_PATH": str(cert_dir)})):
            with self.subTest(port=port):
                _, log = self.start_engine(tls=bool(env), port=port)
                r = self.build({"DOCKER_HOST": "tcp://127.0.0.1", **env})
                self.assertEqual(r.status, 0, r.stderr.decode())
                self.assertTrue(log.read_text())

    def test_tls_settings_apply_to_a_unix_socket_too(self):
        # As with the Docker CLI, the certificates are read whatever DOCKER_HOST names: a
        # shell left with DOCKER_TLS_VERIFY=1 and no ca.pem cannot reach the local socket.
        engine_dir = self.tmp / "engine-socket"
        engine_dir.mkdir()
        sock = engine_dir / "docker.sock"
        self.assertTrue(self.start_fake_engine("--socket", str(sock)).startswith("listening on "))
        missing = self.tmp / "no-certs"
        missing.mkdir()
        r = self.build({"DOCKER_HOST": f"unix://{sock}", "DOCKER_TLS_VERIFY": "1",
                        "DOCKER_CERT_PATH": str(missing)})
        self.assertEqual((r.status, r.stderr.decode()), (1, (
            "Error: Failed to connect to Docker daemon: could not read the CA certificate "
            f"{missing}/ca.pem: No such file or directory (os error 2)\n")))
        # With the certificates there, the socket is spoken to in plain HTTP.
        r = self.build({"DOCKER_HOST": f"unix://{sock}", "DOCKER_TLS_VERIFY": "1",
                        "DOCKER_CERT_PATH": str(self.client_dir())})
        self.assertEqual(r.status, 0, r.stderr.decode())

    def test_an_empty_tls_verify_keeps_plain_http(self):
        port, log = self.start_engine(tls=False)
        r = self.build({"DOCKER_HOST": f"tcp://127.0.0.1:{port}", "DOCKER_TLS_VERIFY": "",
                        "DOCKER_CERT_PATH": str(self.tmp / "nowhere")})
        self.assertEqual(r.status, 0, r.stderr.decode())
        self.assertTrue(log.read_text())


if __name__ == "__main__":
    unittest.main()
