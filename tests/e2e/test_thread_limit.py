"""Every command group where the system starts no thread and no process for qm: qm runs as an
ordinary user of its own (setpriv) with RLIMIT_NPROC 1, as in a container at its task limit.
Each command does its work or ends with a clear error and status 1; none aborts (status 134)
or leaves a core file, which the limit on core files would let it write."""

from __future__ import annotations

import os
import pty
import resource
import signal
import socket
import subprocess
import threading
import unittest
from pathlib import Path

from qmtest import DEFAULT_PROJECT, SANITIZED, QmTestCase

# A user no other process runs as: the limit counts every process of the user, so one of
# another test's (as nobody, say) would already use up the one process allowed.
USER = 47391
BOX = "/v1/namespaces/default/sandboxes"
NO_THREAD = "Resource temporarily unavailable (os error 11)"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def limited() -> None:
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def stacks_too_large() -> None:
    resource.setrlimit(resource.RLIMIT_STACK, (2 << 30, 2 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


@unittest.skipIf(os.geteuid() != 0, "needs root to run qm as a user of its own")
class NoThreadTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")
        for path in [self.tmp, *self.tmp.rglob("*")]:
            os.chown(path, USER, USER, follow_symlinks=False)

    # Instead of the limit on processes, one on address space that no thread's stack fits in.
    address_space = False

    def start(self, *args: str, env: dict[str, str] | None = None, stdin=subprocess.DEVNULL,
              stdout=subprocess.PIPE) -> subprocess.Popen:
        owner = 0 if self.address_space else USER
        for path in [self.tmp, *self.tmp.rglob("*")]:
            os.chown(path, owner, owner, follow_symlinks=False)
        argv = self.qm_argv(*args)
        if not self.address_space:
            argv = ["setpriv", "--reuid", str(USER), "--regid", str(USER), "--clear-groups", *argv]
        environment = self.env(env)
        if "ASAN_OPTIONS" in environment:
            # LeakSanitizer starts a thread of its own to look for leaks at the exit, which the
            # limit refuses.
            environment["ASAN_OPTIONS"] += ":detect_leaks=0"
        proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                env=environment, cwd=self.work,
                                preexec_fn=stacks_too_large if self.address_space else limited)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def run_limited(self, *args: str, env: dict[str, str] | None = None) -> tuple[int, str, str]:
        proc = self.start(*args, env=env)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def on_terminal(self, *args: str, env: dict[str, str] | None = None) -> tuple[int, str, str]:
        """qm with a terminal for its standard input and output (the sessions want one)."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = self.start(*args, env=env, stdin=slave, stdout=slave)
        os.close(slave)
        screen = bytearray()

        def drain() -> None:
            try:
                while chunk := os.read(master, 4096):
                    screen.extend(chunk)
            except OSError:
                pass
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        _, err = proc.communicate(timeout=60)
        return proc.returncode, screen.decode(errors="replace"), err.decode(errors="replace")

    def assert_no_core(self) -> None:
        self.assertEqual([p.name for p in self.work.rglob("core*")], [])

    def test_every_command_group(self):
        self.box.files["/f"] = b"data" * 1000
        (self.work / "notes.txt").write_bytes(b"hello\n")
        (self.work / "site").mkdir()
        (self.work / "site" / "a.txt").write_bytes(b"a" * 100)
        (self.work / "image").mkdir()
        (self.work / "image" / "Dockerfile").write_text("FROM alpine\nRUN true\n")
        (self.work / "app.py").write_text("from quillmarsh import Image\n"
                                          "api = Image('api', '1.0', 'alpine')\n")
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        self.fake.git.add_repo(DEFAULT_PROJECT, "docs")
        self.fake.applications.add("api", description="The API")
        self.fake_browser()
        session = self.fake.pty.add("box1")
        deploy_bin = Path(__file__).resolve().parents[1] / "fake" / "bin"
        # (command line, status, a text its standard error holds: the reason a command that
        # needs a thread or a process gives for not starting it)
        cases = [
            (("version",), 0, ""),
            (("login",), 0, ""),
            (("whoami",), 0, ""),
            (("init", "--no-confirm"), 0, ""),
            (("new", "hello"), 0, ""),
            (("app", "ls"), 0, ""),
            (("secrets", "set", "A=b"), 0, ""),
            (("cron", "ls", "api"), 0, ""),
            (("fs", "ls"), 0, ""),
            (("ssh-keys", "ls"), 0, ""),
            (("parse", "notes.txt"), 0, ""),
            (("git", "push", "--repo", "docs", "site"), 0, ""),
            (("git", "ls"), 0, ""),
            (("git", "clone", "demo", "cloned", "--cache-dir", str(self.work / "cache")), 1,
             NO_THREAD),
            (("deploy", "app.py"), 1, NO_THREAD),
            (("build-images", "app.py"), 1, "failed to start python3"),
            (("sbx", "create", "new-box"), 0, ""),
            (("sbx", "ls"), 0, ""),
            (("sbx", "exec", "web", "--", "echo", "hi"), 0, ""),
            (("sbx", "run", "--", "true"), 0, ""),
            (("sbx", "cp", "web:/f", "out.bin"), 0, ""),
            (("sbx", "ps", "web"), 0, ""),
            (("sbx", "checkpoint", "web"), 0, ""),
            (("sbx", "port", "ls", "web"), 0, ""),
            (("sbx", "pty", "ls", "web"), 0, ""),
            (("sbx", "image", "import", "ubuntu"), 0, ""),
            (("sbx", "image", "create", "image/Dockerfile"), 0, ""),
            (("sbx", "image", "ls"), 0, ""),
        ]
        env = {"PATH": f"{deploy_bin}{os.pathsep}{self.env()['PATH']}",
               "DOCKER_HOST": f"unix://{self.tmp}/no-engine.sock"}
        for args, status, reason in cases:
            with self.subTest(command=" ".join(args[:3])):
                self.fake.auth.script_poll("approved")
                code, out, err = self.run_limited(*args, env=env)
                self.assertEqual(code, status, err)
                self.assertNotIn("terminate called", err)
                if status:
                    self.assertIn("\nError: ", "\n" + err)
                    self.assertIn(reason, err)
                self.assert_no_core()
        # The sessions need threads of their own, for the terminal and for standard input.
        for args in (("sbx", "ssh", "web"),
                     ("sbx", "pty", "attach", "web", session.session_id, "--token", session.token)):
            with self.subTest(command=" ".join(args[:3])):
                code, _, err = self.on_terminal(*args)
                self.assertEqual((code, err), (1, "Error: failed to start the terminal writer\n"
                                                  f"  Caused by: {NO_THREAD}\n"))
                self.assert_no_core()
        # A sandbox proxy named by a host name: its WebSocket connection needs a lookup, which
        # runs on a thread.
        by_name = {"QUILLMARSH_SANDBOX_PROXY_URL": self.fake.url.replace("127.0.0.1", "localhost")}
        code, _, err = self.on_terminal("sbx", "ssh", "web", env=by_name)
        self.assertEqual((code, err), (1, "Error: WebSocket connection failed: IO error: failed to "
                                          f"start a thread to look up host localhost: {NO_THREAD}\n"))
        self.assert_no_core()

    @unittest.skipIf(SANITIZED, "the sanitizers reserve far more address space than the limit")
    def test_sessions_within_an_address_space_limit(self):
        self.address_space = True
        session = self.fake.pty.add("box1")
        for args in (("sbx", "ssh", "web"),
                     ("sbx", "pty", "attach", "web", session.session_id, "--token", session.token)):
            with self.subTest(command=" ".join(args[:3])):
                code, _, err = self.on_terminal(*args)
                self.assertEqual((code, err), (1, "Error: failed to start the terminal writer\n"
                                                  f"  Caused by: {NO_THREAD}\n"))
                self.assert_no_core()
        self.test_tunnel()

    def test_tunnel(self):
        """A tunnel to an address needs no thread: it carries its connections. With a host name
        to look up, each connection fails on its own and says why, and the tunnel goes on."""
        self.fake.tunnel.echo_server(8080)
        by_name = {"QUILLMARSH_SANDBOX_PROXY_URL": self.fake.url.replace("127.0.0.1", "localhost")}
        for env, works in ((None, True), (by_name, False)):
            with self.subTest(host="localhost" if env else "127.0.0.1"):
                port = free_port()
                proc = self.start("sbx", "tunnel", "web", "8080", "-l", str(port), env=env)
                self.assertIn(b"Listening on", proc.stderr.readline())
                received = b""
                with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
                    try:
                        conn.sendall(b"ping")
                        conn.shutdown(socket.SHUT_WR)
                        while chunk := conn.recv(4096):
                            received += chunk
                    except OSError:
                        # The failed connection may be cut before the test is done with it.
                        self.assertFalse(works)
                self.assertEqual(received, b"ping" if works else b"")
                # The failed connection's line comes once its socket is closed: read, it shows
                # that the tunnel has gone on past the failure before the signal ends it.
                said = b"" if works else proc.stderr.readline()
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, 0, said + err)
                if not works:
                    self.assertIn(b"failed to start a thread to look up host localhost: " +
                                  NO_THREAD.encode(), said)
                self.assert_no_core()


if __name__ == "__main__":
    unittest.main()
