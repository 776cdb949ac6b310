"""A terminal nobody reads never keeps an ending signal from ending qm.

Every command that draws a spinner or a progress bar, or writes notices while it waits, runs on
a pseudo-terminal (its controlling terminal, qm in its foreground, as from a shell) whose other
end the test does not read until qm has ended: the terminal is full before qm writes its first
byte (or, in some rows, stopped with Ctrl-S, or filled by the command's own output, or read until
the command has begun its wait and filled then). One signal, sent while the command waits, must
end it with 128 plus its number within a few seconds, having undone what it made for its own use.
A command that takes a signal as its own way to stop (the tunnel's Ctrl-C, the deploy program's
cancel, a remote session's hang-up) ends with its own status, as soon. Only a command that holds
nothing to undo when the signal comes may meet the signal's default (a status below zero here),
and its row says so: anywhere else that is a failure, never taken for 128 plus the number."""

from __future__ import annotations

import errno
import fcntl
import os
import pty
import select
import shutil
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
import unittest
from pathlib import Path

from qmtest import DEFAULT_PROJECT, QmTestCase, Reply, sse

BOX = "/v1/namespaces/default/sandboxes"
# How long qm may take to end after the signal: its clean-ups answer at once, and a terminal
# that takes nothing costs the ending two short waits.
ENDING_LIMIT = 8.0
# A line of qm's own that waits is given up on well before that limit on a terminal that takes
# nothing once emptied (its output stopped with Ctrl-S): no wait starts it again.
STOPPED_LIMIT = 4.0

APP = """
from quillmarsh import Image

api = Image('api', '1.0', 'python:3.11-slim').run('apt-get update')
"""


def fill(terminal: str) -> None:
    """Writes to the terminal (its path) until it takes no more (through a descriptor of its own,
    so that qm's stays blocking)."""
    fd = os.open(terminal, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        block = b"." * 4096
        while True:
            try:
                os.write(fd, block)
            except BlockingIOError:
                break
        # A terminal may still take a few bytes at a time once it says it is full.
        for _ in range(64):
            try:
                os.write(fd, b".")
            except BlockingIOError:
                break
    finally:
        os.close(fd)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


# Says that it runs, prints one line (or, with FLOOD set, more than a terminal nobody reads
# and qm's queue take) and waits.
DEPLOY = """#!/bin/sh
echo "building api" && echo started > "$READY.tmp" && mv "$READY.tmp" "$READY"
[ -z "$FLOOD" ] || seq 1000000
while :; do sleep 0.05; done
"""


def image_app(work: Path) -> Path:
    """The Dockerfile of a small application with a build context worth uploading."""
    app = work / "app"
    app.mkdir()
    (app / "Dockerfile").write_text("FROM alpine\nCOPY . /app\n")
    (app / "data.bin").write_bytes(os.urandom(1 << 16))
    return app / "Dockerfile"


def refused_removal(fake, lines: int) -> threading.Event:
    """A one-shot run whose program writes `lines` lines of 100 bytes to standard error and
    whose sandbox's removal is refused; the event is set once it is."""
    fake.sandboxes.script_create("running", sandbox_id="sbx9")
    fake.proxy.script_run(sse.started(1), *[sse.stderr("e" * 99)] * lines, sse.exited(0))
    refused = threading.Event()

    def refuse(request):
        refused.set()
        return Reply(status=500, body="down")
    fake.script("DELETE", f"{BOX}/sbx9", refuse)
    return refused


class EarlyReader:
    """Reads what qm writes to the terminal until stopped, so that a command that waits for the
    terminal to take each step it says gets as far as the wait of its row."""

    def __init__(self, master: int):
        self.master = master
        self.out = b""
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self) -> None:
        while not self.done.is_set():
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: qm has ended
                return
            if not chunk:
                return
            self.out += chunk

    def stop(self) -> bytes:
        """What was read; nothing more is, once this returns."""
        self.done.set()
        self.thread.join()
        return self.out


def ended(code: int) -> str:
    return f"killed by {signal.Signals(-code).name}" if code < 0 else f"status {code}"


def read_all(master: int) -> bytes:
    """What the terminal holds, once qm has ended."""
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError as e:  # EIO once the last writer has gone and the rest is read
            if e.errno == errno.EIO:
                break
            raise
        if not chunk:
            break
        out += chunk
    return out


def controlling_terminal() -> None:
    """A preexec_fn: signals at their default, and the terminal on standard input becomes the
    controlling terminal of the new session, with qm's group its foreground."""
    for sig in range(1, 32):
        if sig not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(sig, signal.SIG_DFL)
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def killed_by(sig: signal.Signals) -> int:
    """The status (as subprocess gives it) of a command that the signal ends by its default
    action: one that holds nothing to undo when it comes, or one that has undone what it held
    (a question's raw mode) and raised the signal again."""
    return -sig


class UnreadTerminalTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.tmpdir = self.tmp / "tmpdir"
        self.tmpdir.mkdir()

    def start(self, args: list[str], stall: str, env: dict[str, str | None] | None = None,
              tracer: tuple[str, ...] = ()) -> tuple[subprocess.Popen, int]:
        """qm on the terminal, under `tracer` (strace and its options) where one is given."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.slave_name = os.ttyname(slave)
        self.modes = termios.tcgetattr(slave)
        if stall == "full":
            fill(self.slave_name)
        elif stall == "ctrl-s":
            os.write(master, b"\x13")  # the terminal's own flow control stops its output
        elif stall == "tcooff":
            # Stopped from the program's side: unlike Ctrl-S, a prompt's raw mode does not
            # start it again.
            termios.tcflow(slave, termios.TCOOFF)
        # Real one-second polls: the waits must outlast the test's look at them.
        environment = self.env({"QM_FAKE_SLEEP": None, "TMPDIR": str(self.tmpdir), **(env or {})})
        if tracer and "ASAN_OPTIONS" in environment:
            # LeakSanitizer cannot stop the threads of a traced process to look for leaks.
            environment["ASAN_OPTIONS"] += ":detect_leaks=0"
        proc = subprocess.Popen([*tracer, *self.qm_argv(*args)], stdin=slave, stdout=slave,
                                stderr=slave, env=environment, cwd=str(self.work),
                                start_new_session=True, preexec_fn=controlling_terminal)
        os.close(slave)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(os.close, master)
        return proc, master

    def wait_for(self, what: str, condition, timeout: float = 30, required: bool = True) -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                if required:
                    self.fail(f"timed out waiting for {what}")
                return
            time.sleep(0.02)

    def requested(self, method: str, path: str, count: int = 1):
        return lambda: len(self.fake.requests_to(method, path)) >= count

    # -- the commands ----------------------------------------------------------------------
    # Each sets up the fake and returns: the command line, what shows that it has begun its
    # wait, what shows that it waits with its spinner or notices (looked for a few seconds at
    # most: a command stuck in its first frame shows nothing), and what must hold afterwards.

    def sbx_create(self):
        self.fake.sandboxes.script_create("pending", sandbox_id="sbx1")
        return (["sbx", "create", "box"], self.requested("POST", BOX),
                self.requested("GET", f"{BOX}/sbx1"), lambda out: None)

    def sbx_run(self):
        self.fake.sandboxes.script_create("pending", sandbox_id="sbx9")

        def after(out: bytes) -> None:
            self.assertEqual([r.path for r in self.fake.requests_to("DELETE")], [f"{BOX}/sbx9"])
        return (["sbx", "run", "--", "true"], self.requested("POST", BOX),
                self.requested("GET", f"{BOX}/sbx9"), after)

    def sbx_run_flood(self):
        # The command's own output fills the terminal, and the sandbox cannot be removed: the
        # line that says so still gets through, once, ahead of what the terminal did not take.
        self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
        self.fake.script("DELETE", f"{BOX}/sbx9", status=500, body="down")

        def after(out: bytes) -> None:
            self.assertEqual(len(self.fake.requests_to("DELETE")), 1)
            line = b"Sandbox sbx9 may still be running; remove it with: qm sbx terminate sbx9\r\n"
            # A stopped terminal takes the line only if the user starts it again in time.
            if self.stall == "ctrl-s":
                self.assertLessEqual(out.count(line), 1, out[-300:])
            else:
                self.assertEqual(out.count(line), 1, out[-300:])
        self.ending_limit = STOPPED_LIMIT
        run = "/api/v1/processes/run"
        return (["sbx", "run", "--", "seq", "3000000"], self.requested("POST", run),
                lambda: False, after)

    def sbx_suspend(self):
        self.fake.sandboxes.add("box1", name="web")
        self.fake.sandboxes.suspend_statuses = ["suspending"]
        return (["sbx", "suspend", "web"], self.requested("POST", f"{BOX}/{{i}}/suspend"),
                self.requested("GET", f"{BOX}/{{i}}", 2), lambda out: None)

    def sbx_resume(self):
        self.fake.sandboxes.add("box1", name="web", status="suspended")
        self.fake.sandboxes.resume_statuses = ["resuming"]
        return (["sbx", "resume", "web"], self.requested("POST", f"{BOX}/{{i}}/resume"),
                self.requested("GET", f"{BOX}/{{i}}", 2), lambda out: None)

    def sbx_checkpoint(self):
        self.fake.sandboxes.add("box1", name="web")
        self.fake.snapshots.script_create("in_progress", snapshot_id="snap1")
        return (["sbx", "checkpoint", "web"], self.requested("POST", None),
                self.requested("GET", "/v1/namespaces/default/snapshots/snap1"), lambda out: None)

    def git_clone(self):
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        gate = threading.Event()
        self.addCleanup(gate.set)
        artifacts = f"/{DEFAULT_PROJECT}/demo/fast/artifacts/{{name}}"
        self.fake.hold("GET", artifacts, gate, times=None, timeout=60)

        def after(out: bytes) -> None:
            gate.set()
            self.assertFalse((self.work / "out").exists(), "the destination is left")
            self.assertEqual([p.name for p in (self.work / "cache").glob("*.tmp-*")], [])
        return (["git", "clone", "demo", "out", "--cache-dir", str(self.work / "cache")],
                self.requested("GET", artifacts), lambda: False, after)

    def git_push(self):
        self.fake.git.add_repo(DEFAULT_PROJECT, "demo")
        (self.work / "site").mkdir()
        (self.work / "site" / "a.txt").write_bytes(b"a" * 100)
        gate = threading.Event()
        self.addCleanup(gate.set)
        missing = f"/project/{DEFAULT_PROJECT}/repos/demo/ingest/sessions/{{s}}/missing"
        self.fake.hold("POST", missing, gate, timeout=60)
        return (["git", "push", "--repo", "demo", "site"], self.requested("POST", missing),
                lambda: False, lambda out: gate.set())

    def image_create(self):
        # The build says each step before it takes it, and waits for the terminal to take the
        # line: its row reads the terminal until the build context's upload, which the fake
        # holds, long after the builder was made, and fills it then.
        app = image_app(self.work)
        self.fake.sandboxes.script_create("running", sandbox_id="builder1")
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.hold("PUT", "/api/v1/files", gate, timeout=60)

        def after(out: bytes) -> None:
            gate.set()
            # The builder, made for this build alone, went with the interrupt.
            self.assertEqual([r.path for r in self.fake.requests_to("DELETE")
                              if r.path.startswith(f"{BOX}/")], [f"{BOX}/builder1"])
        return (["sbx", "image", "create", str(app)], self.requested("PUT", "/api/v1/files"),
                lambda: True, after)

    def parse(self):
        (self.work / "notes.txt").write_bytes(b"hello\n")
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.hold("PUT", "/documents/v2/files", gate, timeout=60)
        return (["parse", "notes.txt"], self.requested("PUT", "/documents/v2/files"),
                lambda: False, lambda out: gate.set())

    def login(self):
        self.fake_browser()
        self.fake.auth.script_poll("pending")
        self.status_of = killed_by
        return (["login"], self.requested("GET", "/platform/cli/login/poll"), lambda: False,
                lambda out: None)

    def init_choice(self):
        # Two organizations and none chosen: `init -y` asks which, in raw mode on the terminal.
        self.write_credentials(organization=None, project=None)
        self.fake.auth.add_organization("org-2", "Second", [])
        # The question puts the terminal's modes back and raises the signal again.
        self.status_of = killed_by

        def after(out: bytes) -> None:
            slave = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)
            try:
                self.assertEqual(termios.tcgetattr(slave), self.modes, "the modes are not back")
            finally:
                os.close(slave)
        return (["init", "-y"], self.requested("GET", "/platform/v1/organizations"),
                lambda: False, after)

    def deploy_flood(self):
        # qm waits for room to relay the program's output when the signal comes.
        args, begun, waiting, after = self.deploy()
        self.case_env["FLOOD"] = "1"
        return args, begun, waiting, after

    def deploy(self):
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        (bin_dir / "quillmarsh-deploy").write_text(DEPLOY)
        (bin_dir / "quillmarsh-deploy").chmod(0o755)
        ready = self.tmp / "ready"
        self.case_env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
                         "READY": str(ready)}
        # Ctrl-C cancels the deploy, which ends with 1.
        self.status_of = lambda sig: 1 if sig == signal.SIGINT else 128 + sig
        return (["deploy"], ready.exists, lambda: False, lambda out: None)

    def tunnel(self):
        self.fake.sandboxes.add("box1", name="web")
        port = free_port()
        # Ctrl-C is how a tunnel is stopped: it ends with 0.
        self.status_of = lambda sig: 0 if sig == signal.SIGINT else 128 + sig
        return (["sbx", "tunnel", "web", "8080", "-l", str(port)], lambda: listening(port),
                lambda: True, lambda out: None)

    def ssh(self):
        self.fake.sandboxes.add("box1", name="web")
        # The session ends on each signal of its own: Ctrl-C and Ctrl-\ with their statuses, a
        # hang-up or terminate with the remote status (none yet).
        self.status_of = lambda sig: 128 + sig if sig in (signal.SIGINT, signal.SIGQUIT) else 0
        return (["sbx", "ssh", "web", "--shell", "/bin/sh"],
                lambda: any(s.frames for s in list(self.fake.pty.sessions.values())),
                lambda: True, lambda out: None)

    def build_images(self):
        (self.work / "app.py").write_text(APP)
        sock, log = self.tmp / "engine.sock", self.tmp / "engine.log"
        line = self.start_fake_engine("--socket", str(sock), "--scenario", "slow-stream",
                                      "--delay", "30", "--log", str(log))
        self.assertTrue(line.startswith("listening on "), "the fake Docker Engine did not start")
        self.case_env = {"DOCKER_HOST": f"unix://{sock}"}
        self.status_of = killed_by
        return (["build-images", "app.py"],
                lambda: log.exists() and "/build" in log.read_text(), lambda: False,
                lambda out: None)

    # command, signal, how the terminal stalls
    CASES = [
        ("sbx_create", signal.SIGTERM, "full"),
        ("sbx_create", signal.SIGINT, "ctrl-s"),
        ("sbx_run", signal.SIGINT, "full"),
        ("sbx_run_flood", signal.SIGTERM, "output"),
        ("sbx_run_flood", signal.SIGINT, "ctrl-s"),
        ("sbx_suspend", signal.SIGHUP, "full"),
        ("sbx_resume", signal.SIGQUIT, "full"),
        ("sbx_checkpoint", signal.SIGTERM, "full"),
        ("git_clone", signal.SIGTERM, "full"),
        ("git_clone", signal.SIGQUIT, "ctrl-s"),
        ("git_push", signal.SIGHUP, "full"),
        ("image_create", signal.SIGINT, "full-later"),
        ("parse", signal.SIGQUIT, "full"),
        ("login", signal.SIGTERM, "full"),
        ("build_images", signal.SIGHUP, "full"),
        ("init_choice", signal.SIGTERM, "full"),
        ("init_choice", signal.SIGINT, "ctrl-s"),
        ("deploy", signal.SIGTERM, "full"),
        ("deploy", signal.SIGINT, "ctrl-s"),
        ("deploy", signal.SIGHUP, "ctrl-s"),
        ("deploy_flood", signal.SIGINT, "ctrl-s"),
        ("deploy_flood", signal.SIGTERM, "full"),
        ("tunnel", signal.SIGINT, "full"),
        ("tunnel", signal.SIGINT, "ctrl-s"),
        ("ssh", signal.SIGINT, "full"),
        ("ssh", signal.SIGTERM, "ctrl-s"),
        ("ssh", signal.SIGHUP, "full"),
        ("ssh", signal.SIGQUIT, "ctrl-s"),
    ]

    def run_case(self, name: str, sig: signal.Signals, stall: str) -> None:
        self.case_env = {}
        self.status_of = lambda sig: 128 + sig
        self.stall, self.ending_limit = stall, ENDING_LIMIT
        args, begun, waiting, after = getattr(self, name)()
        proc, master = self.start(args, stall, env=self.case_env)
        early = EarlyReader(master) if stall == "full-later" else None
        if early:
            self.addCleanup(early.stop)
        self.wait_for("the command's wait", lambda: begun() or proc.poll() is not None)
        self.assertIsNone(proc.poll(), "the command ended before its wait")
        said = b""
        if early:
            said = early.stop()
            fill(self.slave_name)
        # The spinner's first frame is drawn by now; a command that can still poll shows it.
        self.wait_for("a poll", waiting, timeout=3, required=False)
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(sig)
        try:
            code = proc.wait(timeout=ENDING_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            self.fail(f"{' '.join(args)} still ran {ENDING_LIMIT}s after {sig.name}")
        took = time.monotonic() - sent
        self.assertEqual(code, self.status_of(sig), f"{args}: {ended(code)}")
        if stall == "ctrl-s":
            os.write(master, b"\x11")
        out = said + read_all(master)
        after(out)
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertLess(took, self.ending_limit)

    def test_a_sandbox_left_running_is_named_when_a_signal_meets_its_line(self):
        """The sandbox's removal refused, the command's work is done and the line that names
        the sandbox waits behind the program's own standard error for a full terminal when the
        signal comes: the line is on the terminal when it is read again, once, not lost with the
        queue of an ending process."""
        refused = refused_removal(self.fake, 300)
        proc, master = self.start(["sbx", "run", "--", "true"], "full")
        self.assertTrue(refused.wait(30), "no DELETE came")
        # By now the command has queued what it had to say, for a terminal that takes nothing.
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        try:
            code = proc.wait(timeout=ENDING_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            self.fail(f"still running {ENDING_LIMIT}s after SIGINT")
        # The removal stays registered until the line is taken: the interrupt ends qm, not the
        # signal's default with the line still queued.
        self.assertEqual(code, 130, ended(code))
        out = read_all(master)
        self.assertEqual(out.count(b"Sandbox sbx9 may still be running; remove it with: "
                                   b"qm sbx terminate sbx9\r\n"), 1, out[-300:])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_an_end_of_its_own_is_not_held_back_by_a_terminal_that_takes_nothing(self):
        """A run that ends on its own (Ctrl-C typed at `qm init`'s question, which cancels it;
        a usage error; an error; success) on a terminal whose output is stopped, or full and
        never read, ends with its status however much of what it said waits: the terminal is
        given up on. Where qm can throw away what a full terminal holds, its last lines (the
        error report) get there."""
        cases = [
            # what, command line, the key typed at the question, status, stall, last line
            ("cancel", ["init"], b"\x03", 1, "tcooff", None),
            ("cancel", ["init"], b"\x03", 1, "full", None),
            ("usage error", [], None, 2, "tcooff", None),
            # The grammar's own: its text written as the others' last words are.
            ("usage error", ["--no-such-option"], None, 2, "full", None),
            ("error", ["sbx", "describe", "nosuch"], None, 1, "tcooff", None),
            ("error", ["sbx", "describe", "nosuch"], None, 1, "full",
             b"Error: sandbox 'nosuch' not found\r\n"),
            ("success", ["init", "-y"], None, 0, "tcooff", None),
        ]
        for what, args, key, status, stall, last in cases:
            with self.subTest(what=what, stall=stall):
                for config in self.work.glob(".quillmarsh"):
                    shutil.rmtree(config)
                proc, master = self.start(args, stall)
                if key is not None:
                    # The question reads keys once the terminal is in raw mode, with Ctrl-C a
                    # byte.
                    slave = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)
                    try:
                        self.wait_for("the question", lambda: proc.poll() is not None or
                                      not termios.tcgetattr(slave)[3] & termios.ISIG)
                    finally:
                        os.close(slave)
                    self.assertIsNone(proc.poll(), "qm ended before its question")
                    os.write(master, key)
                try:
                    code = proc.wait(timeout=ENDING_LIMIT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    self.fail(f"{args} still ran {ENDING_LIMIT}s after its end")
                self.assertEqual(code, status)
                if last is not None:
                    out = read_all(master)
                    self.assertEqual(out.count(last), 1, out[-300:])

    def test_work_finished_before_the_end_is_named_on_a_full_terminal(self):
        """A download into a file with a second link is copied into it in place, which a signal
        does not cut short (strace sends it as the copy begins): the line that says so, said as
        the signal comes, is on the terminal when it is read again, once, not lost with the
        queue of an ending process that had nothing more to say."""
        box = self.fake.sandboxes.add("box1", name="web")
        new = os.urandom(1 << 20)
        box.files["/f"] = new
        dest = self.work / "shared"
        dest.write_bytes(b"o" * (2 << 20))
        os.link(dest, self.work / "alias")
        proc, master = self.start(
            ["sbx", "cp", "web:/f", "shared"], "full",
            tracer=("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fallocate", "-e",
                    "inject=fallocate:signal=SIGTERM:when=1"))
        try:
            code = proc.wait(timeout=ENDING_LIMIT + 10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            self.fail("still running")
        self.assertEqual(code, 143)
        out = read_all(master)
        self.assertEqual(out.count(b"Finishing shared before exiting\r\n"), 1, out[-300:])
        self.assertTrue(dest.read_bytes() == new, "DEST is not wholly new")
        self.assertEqual(sorted(os.listdir(self.work)), ["alias", "shared"])
        self.assertEqual(os.listdir(self.tmpdir), [])


def main_thread_sleep(pid: int) -> str | None:
    """Where the main thread of a running process sleeps in the kernel ("0" while it runs);
    None once the process has ended."""
    try:
        return Path(f"/proc/{pid}/task/{pid}/wchan").read_text().strip()
    except OSError:
        return None


class SlowPipeTest(QmTestCase):
    def run_on_a_paused_pipe(self, lines: int):
        """`qm sbx run` with both streams on one pipe, nobody reading it yet, and the program's
        `lines` lines of standard error relayed; back once the sandbox's removal is refused."""
        self.use_pat()
        refused = refused_removal(self.fake, lines)
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(self.qm_argv("sbx", "run", "--", "true"), stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=write_end, env=self.env(),
                                cwd=str(self.work), start_new_session=True)
        os.close(write_end)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        reader = os.fdopen(read_end, "rb")
        self.addCleanup(reader.close)
        self.assertTrue(refused.wait(30), "no DELETE came")
        return proc, reader

    def test_a_sandbox_left_running_is_named_on_a_pipe_read_slowly(self):
        """Both streams on one pipe whose reader takes nothing for a while: the program's output
        fills it and qm's queue, the sandbox's removal is refused and the signal comes. The line
        that names the sandbox goes next, ahead of the output that still waits (which goes), and
        gets there once the reader takes more, within the ending's time."""
        proc, reader = self.run_on_a_paused_pipe(3000)
        proc.send_signal(signal.SIGINT)
        # The ending gives up on the output after a second without progress; the reader comes
        # back well after that, and well within the few seconds the last words are given.
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass
        out = reader.read()
        self.assertEqual(proc.wait(timeout=30), 130)
        line = b"Sandbox sbx9 may still be running; remove it with: qm sbx terminate sbx9\n"
        self.assertTrue(b"\n" + line in out, out[-300:])
        self.assertEqual(out.count(line), 1, out[-300:])

    def test_a_line_queued_when_the_signal_comes_is_written_once(self):
        """The sandbox's removal refused, the command queues the line that names the sandbox
        behind the program's standard error, for a pipe whose reader is paused, and waits for
        the pipe to take it. The signal comes then, and the reader is back as soon as qm has
        taken it up, well within the ending's time: the line comes once, the one the command
        queued, not a second one from the ending."""
        proc, reader = self.run_on_a_paused_pipe(2000)
        # Once the refusal is in, the main thread queues the line and sleeps in a futex until
        # the pipe takes it, which it never does while the reader is paused. Nothing else holds
        # it there for long: a few looks in a row rule out a lock it meets on the way.
        deadline = time.monotonic() + 30
        looks = 0
        while looks < 10:
            self.assertLess(time.monotonic(), deadline, "qm never waited for the pipe")
            self.assertIsNone(proc.poll(), "qm ended without waiting for the pipe")
            looks = looks + 1 if "futex" in (main_thread_sleep(proc.pid) or "") else 0
            time.sleep(0.03)
        proc.send_signal(signal.SIGINT)
        # The signal ends that wait, and the main thread halts (pause) while the interrupt
        # ends the process: the reader is back after that, within the ending's first second.
        while True:
            where = main_thread_sleep(proc.pid)
            if proc.poll() is not None or (where not in (None, "0") and "futex" not in where):
                break
            self.assertLess(time.monotonic(), deadline, "the signal did not end the wait")
            time.sleep(0.005)
        out = reader.read()
        self.assertEqual(proc.wait(timeout=30), 130)
        line = b"Sandbox sbx9 may still be running; remove it with: qm sbx terminate sbx9\n"
        self.assertEqual(out.count(line), 1, out[-300:])
        self.assertTrue(out.endswith(b"e\n" + line), out[-300:])

    def test_the_room_a_reader_makes_goes_to_the_line_not_to_waiting_output(self):
        """Both streams on one pipe that the program's standard output has filled, qm waiting to
        write more of it when the signal comes and the sandbox's removal refused. The reader
        then takes one page: that room goes to the line that names the sandbox, which comes
        once, not to the output that waited."""
        self.use_pat()
        self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
        # Lines of a page each, which qm writes one at a time.
        page = os.sysconf("SC_PAGE_SIZE")
        self.fake.proxy.script_run(sse.started(1), *[sse.stdout("o" * (page - 1))] * 64,
                                   sse.exited(0))
        deleted = threading.Event()

        def refuse(request):
            deleted.set()
            return Reply(status=500, body="down")
        self.fake.script("DELETE", f"{BOX}/sbx9", refuse)
        read_end, write_end = os.pipe()
        reader = os.fdopen(read_end, "rb", buffering=0)
        self.addCleanup(reader.close)
        proc = subprocess.Popen(self.qm_argv("sbx", "run", "--", "true"), stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=write_end, env=self.env(),
                                cwd=str(self.work), start_new_session=True)
        os.close(write_end)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        capacity = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ)

        def held() -> int:
            return struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, b"\0" * 4))[0]

        # More than all pages but one hold something: every page of the pipe is in use.
        deadline = time.monotonic() + 30
        while held() <= capacity - page or proc.poll() is not None:
            self.assertLess(time.monotonic(), deadline, "the pipe did not fill")
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        self.assertTrue(deleted.wait(30), "no DELETE came")
        taken = b""
        while len(taken) < page:
            taken += reader.read(page - len(taken))
        self.assertEqual(proc.wait(timeout=30), 130)
        out = taken + reader.read()
        line = b"Sandbox sbx9 may still be running; remove it with: qm sbx terminate sbx9\n"
        self.assertEqual(out.count(line), 1, out[-300:])
        self.assertTrue(out.endswith(b"o\n" + line), out[-300:])


# One test per row, each with a fake of its own.
for _name, _sig, _stall in UnreadTerminalTest.CASES:
    setattr(UnreadTerminalTest, f"test_{_name}_{_sig.name}_{_stall.replace('-', '_')}",
            lambda self, n=_name, s=_sig, t=_stall: self.run_case(n, s, t))


if __name__ == "__main__":
    unittest.main()
