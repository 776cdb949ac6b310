"""The first frame of every spinner and progress line reaches a terminal that reads, and stays
among what a terminal gets however soon the wait is over. Each command runs on a
pseudo-terminal (all three streams) that the test reads as it goes, while it waits: for a
status that does not come, or for a request that the fake holds."""

from __future__ import annotations

import errno
import fcntl
import os
import pty
import signal
import struct
import subprocess
import termios
import threading
import time
import unittest

from qmtest import DEFAULT_PROJECT, QmTestCase
from test_unread_terminal import image_app

CLEAR = b"\r\x1b[2K"


class Terminal:
    """A pseudo-terminal whose output a thread of its own reads until the last writer is gone."""

    def __init__(self) -> None:
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.out = b""
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)

    def start_reading(self) -> None:
        self.reader.start()

    def _read(self) -> None:
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError as e:  # EIO once the last writer has gone and the rest is read
                if e.errno != errno.EIO:
                    raise
                chunk = b""
            with self.changed:
                self.out += chunk
                self.changed.notify_all()
            if not chunk:
                return

    def wait_for(self, text: bytes, timeout: float = 30) -> bool:
        with self.changed:
            return self.changed.wait_for(lambda: text in self.out, timeout)

    def all(self, timeout: float = 30) -> bytes:
        self.reader.join(timeout)
        return self.out


class FirstFrameTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def start(self, args: list[str], terminal: Terminal) -> subprocess.Popen:
        # Real one-second polls: a wait for a status lasts until the test ends it.
        proc = subprocess.Popen(self.qm_argv(*args), stdin=terminal.slave, stdout=terminal.slave,
                                stderr=terminal.slave, env=self.env({"QM_FAKE_SLEEP": None}),
                                cwd=str(self.work))
        os.close(terminal.slave)
        self.addCleanup(os.close, terminal.master)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def gate(self, method: str, path: str) -> threading.Event:
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.hold(method, path, gate, timeout=60)
        return gate

    def test_a_wait_over_before_the_terminal_took_its_first_frame_still_shows_it(self):
        """The terminal stopped (Ctrl-S) while the wait for the sandbox runs its course: the
        first frame still waits when the spinner is cleared, and comes out with the rest once
        the terminal goes on (Ctrl-Q)."""
        self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
        # Once the command asks to run its program, the wait and its spinner are over.
        run = self.gate("POST", "/api/v1/processes/run")
        terminal = Terminal()
        os.write(terminal.master, b"\x13")
        proc = self.start(["sbx", "run", "--", "true"], terminal)
        deadline = time.monotonic() + 30
        while not self.fake.requests_to("POST", "/api/v1/processes/run"):
            self.assertLess(time.monotonic(), deadline, "no run request")
            self.assertIsNone(proc.poll(), "qm ended before its run request")
            time.sleep(0.02)
        os.write(terminal.master, b"\x11")
        terminal.start_reading()
        run.set()
        self.assertEqual(proc.wait(timeout=60), 0)
        out = terminal.all()
        self.assertIn(b"Creating sandbox with default image...\r\n" + CLEAR +
                      "\u280b Waiting for sandbox to start...".encode(), out)

    # Each sets up the fake and returns the command, the request the fake holds while the
    # command waits (none: it waits for a status that does not come) and its first frame.
    def sbx_create(self):
        self.fake.sandboxes.script_create("pending", sandbox_id="sbx1")
        return ["sbx", "create", "box"], None, "\u280b Waiting for sandbox to start..."

    def sbx_run(self):
        self.fake.sandboxes.script_create("pending", sandbox_id="sbx9")
        return ["sbx", "run", "--", "true"], None, "\u280b Waiting for sandbox to start..."

    def sbx_suspend(self):
        self.fake.sandboxes.add("box1", name="web")
        self.fake.sandboxes.suspend_statuses = ["suspending"]
        return ["sbx", "suspend", "web"], None, "\u280b Waiting for sandbox to suspend..."

    def sbx_resume(self):
        self.fake.sandboxes.add("box2", name="api", status="suspended")
        self.fake.sandboxes.resume_statuses = ["resuming"]
        return ["sbx", "resume", "api"], None, "\u280b Waiting for sandbox to resume..."

    def sbx_checkpoint(self):
        self.fake.sandboxes.add("box3", name="db")
        self.fake.snapshots.script_create("in_progress", snapshot_id="snap1")
        return (["sbx", "checkpoint", "db"], None,
                "\u280b Waiting for snapshot to reach local_ready...")

    def git_clone(self):
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        return (["git", "clone", "demo", "out", "--cache-dir", str(self.work / "cache")],
                ("GET", f"/{DEFAULT_PROJECT}/demo/fast/clone-manifest"),
                "\u280b fetching clone manifest")

    def git_push(self):
        self.fake.git.add_repo(DEFAULT_PROJECT, "demo")
        (self.work / "site").mkdir()
        (self.work / "site" / "a.txt").write_bytes(b"a" * 100)
        missing = f"/project/{DEFAULT_PROJECT}/repos/demo/ingest/sessions/{{s}}/missing"
        return ["git", "push", "--repo", "demo", "site"], ("POST", missing), "\u280b chunking..."

    def image_create(self):
        self.fake.sandboxes.script_create("running", sandbox_id="builder1")
        # The build's archive lines have no tick: the first of them is the frame.
        return (["sbx", "image", "create", str(image_app(self.work))], ("PUT", "/api/v1/files"),
                "\u2699\ufe0f  Creating build context archive:")

    def test_every_wait_shows_its_first_frame(self):
        for name in ("sbx_create", "sbx_run", "sbx_suspend", "sbx_resume", "sbx_checkpoint",
                     "git_clone", "git_push", "image_create"):
            with self.subTest(command=name):
                self.fake.clear_scripts()
                args, held, frame = getattr(self, name)()
                gate = self.gate(*held) if held else threading.Event()
                terminal = Terminal()
                terminal.start_reading()
                proc = self.start(args, terminal)
                shown = terminal.wait_for(CLEAR + frame.encode())
                proc.send_signal(signal.SIGTERM)
                gate.set()
                proc.wait(timeout=60)
                self.assertTrue(shown, terminal.all()[-400:])


if __name__ == "__main__":
    unittest.main()
