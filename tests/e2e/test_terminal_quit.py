"""Ctrl-\\ typed at the terminal while qm runs a program in the terminal's foreground. The
program shares qm's process group there, so the terminal's SIGQUIT reaches it as it reaches
qm: it quits, and leaves no core file however the user's limit allows them, since qm starts
the programs it runs for its work with none. qm ends with 131."""

from __future__ import annotations

import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import termios
import threading
import time
import unittest
from pathlib import Path

from qmtest import DEFAULT_PROJECT, SANITIZED, QmTestCase

CTRL_BACKSLASH = b"\x1c"

# Records the limit on core files it was started with (the test waits for the record), then
# waits as a busy program would, in a process that SIGQUIT makes dump core by default.
STAND_IN = """#!/bin/sh
name=$(basename "$0")
[ -e "$RECORDS/$name" ] || { ulimit -c > "$RECORDS/.$name" && mv "$RECORDS/.$name" "$RECORDS/$name"; }
exec sleep 1000
"""


def cores_go_to_files() -> bool:
    """Whether the kernel writes core files by name (into the program's folder, say) rather
    than handing them to a program."""
    return not Path("/proc/sys/kernel/core_pattern").read_text().startswith("|")


class TerminalQuitTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.records = self.tmp / "records"
        self.records.mkdir()
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        for name in ("quillmarsh-deploy", "python3", "git"):
            (bin_dir / name).write_text(STAND_IN)
            (bin_dir / name).chmod(0o755)
        self.path = f"{bin_dir}{os.pathsep}{os.environ['PATH']}"

    def in_terminal_foreground(self, *args: str, env: dict[str, str]) -> tuple[subprocess.Popen, int]:
        """qm as a shell starts a command: its own process group, the foreground of the
        terminal it controls, with the signals at their defaults and core files allowed."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)

        def foreground() -> None:
            for signo in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
                signal.signal(signo, signal.SIG_DFL)
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        proc = subprocess.Popen(self.qm_argv(*args), stdin=slave, stdout=slave, stderr=slave,
                                env=self.env(env), cwd=self.work, preexec_fn=foreground)
        os.close(slave)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())

        def drain() -> None:
            while True:
                try:
                    if select.select([master], [], [], 0.1)[0] and not os.read(master, 65536):
                        return
                except OSError:
                    return
        threading.Thread(target=drain, daemon=True).start()
        return proc, master

    def test_programs_quit_without_core_files(self):
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        (self.work / "app.py").write_text("from quillmarsh import Image\n"
                                          "api = Image('api', '1.0', 'alpine')\n")
        cases = [
            ("quillmarsh-deploy", ("deploy", "app.py")),
            ("python3", ("build-images", "app.py")),
            ("git", ("git", "clone", "demo", "cloned", "--cache-dir", str(self.tmp / "cache"))),
        ]
        env = {"PATH": self.path, "RECORDS": str(self.records),
               "DOCKER_HOST": f"unix://{self.tmp}/no-engine.sock"}
        for program, args in cases:
            with self.subTest(program=program):
                proc, terminal = self.in_terminal_foreground(*args, env=env)
                record = self.records / program
                deadline = time.monotonic() + 30
                while not record.exists():
                    self.assertIsNone(proc.poll(), "qm ended before the program started")
                    self.assertLess(time.monotonic(), deadline, "the program never started")
                    time.sleep(0.02)
                os.write(terminal, CTRL_BACKSLASH)
                self.assertEqual(proc.wait(timeout=30), 131)
                self.assertEqual(record.read_text(), "0\n", "the limit the program started with")
                if cores_go_to_files():
                    self.assertEqual([str(p) for p in self.tmp.rglob("core*")], [])

    @unittest.skipIf(SANITIZED, "the sanitizers turn core files off for qm itself")
    def test_the_browser_keeps_the_users_limit(self):
        """The browser that a URL opener starts lives on as the user's: it is no program of
        qm's work, and starts with the user's limit."""
        opener = self.tmp / "bin" / "xdg-open"
        opener.write_text('#!/bin/sh\nulimit -c > "$RECORDS/xdg-open"\n')
        opener.chmod(0o755)
        self.write_credentials(None)
        self.fake.auth.script_poll("approved")
        proc = subprocess.run(
            self.qm_argv("login"), env=self.env({"PATH": self.path, "RECORDS": str(self.records)}),
            cwd=self.work, capture_output=True, timeout=60,
            preexec_fn=lambda: resource.setrlimit(
                resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY)))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual((self.records / "xdg-open").read_text(), "unlimited\n")


if __name__ == "__main__":
    unittest.main()
