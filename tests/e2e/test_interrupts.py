"""Interrupting qm while it holds something to undo: a half-written download, a one-shot
sandbox, a build context archive, a spinner's line. The signal reaches the qm process while
the fake stalls a reply. A signal that was ignored when qm started (nohup, a background job
of a non-interactive shell) stays ignored."""

from __future__ import annotations

import ctypes
import os
import pty
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest
from pathlib import Path

from qmtest import DEFAULT_PROJECT, SANITIZED, QmResult, QmTestCase, Reply, sse

BOX = "/v1/namespaces/default/sandboxes"
SIGNALS = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129),
           (signal.SIGQUIT, 131)]
CAUGHT = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def signal_masks(pid: int) -> tuple[int, int]:
    """The ignored and the caught signals of a process, as bit masks (bit n-1: signal n)."""
    fields = dict(line.split(":\t", 1)
                  for line in Path(f"/proc/{pid}/status").read_text().splitlines() if ":\t" in line)
    return int(fields["SigIgn"], 16), int(fields["SigCgt"], 16)


LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PTRACER, PR_SET_PTRACER_ANY = 0x59616D61, ctypes.c_ulong(-1)


def starting_with(ignored: tuple[int, ...], limits: dict[int, int] | None = None,
                  traceable: bool = False):
    """A preexec_fn: the child starts with these signals ignored and the other standard ones
    at their default, whatever the test runner was started with, and with these resource
    limits; a traceable one lets a strace that is not its ancestor attach to it (where Yama
    would refuse that; elsewhere the call fails and changes nothing)."""
    def prepare() -> None:
        for sig in range(1, 32):
            if sig not in (signal.SIGKILL, signal.SIGSTOP):
                signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
        for limit, value in (limits or {}).items():
            resource.setrlimit(limit, (value, value))
        if traceable:
            LIBC.prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0)
    return prepare


def ended(pid: int) -> bool:
    """Whether process `pid` has ended: gone, or a zombie left to its new parent."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def kill_if_running(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def sandbox_left(sandbox_id: str) -> str:
    return f"Sandbox {sandbox_id} may still be running; remove it with: qm sbx terminate {sandbox_id}\n"


class InterruptCase(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def start_qm(self, *args: str, ignored: tuple[int, ...] = (),
                 env: dict[str, str] | None = None,
                 limits: dict[int, int] | None = None, stdin=subprocess.DEVNULL,
                 traceable: bool = False) -> subprocess.Popen:
        # A session of its own: qm has no controlling terminal, whatever terminal runs the
        # tests (in a terminal's foreground, its children would share its process group).
        proc = subprocess.Popen(self.qm_argv(*args), stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(env), cwd=str(self.work),
                                preexec_fn=starting_with(ignored, limits, traceable),
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def stand_in(self, name: str, script: str) -> str:
        """Puts an executable `name` with this shell script first on a PATH, which it returns."""
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir(exist_ok=True)
        program = bin_dir / name
        program.write_text("#!/bin/sh\n" + script)
        program.chmod(0o755)
        return f"{bin_dir}:{os.environ.get('PATH', '')}"

    def wait_until(self, what, condition, timeout: float = 20) -> None:
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.02)

    def finish(self, proc: subprocess.Popen, timeout: float = 20) -> tuple[int, str]:
        _, err = proc.communicate(timeout=timeout)
        return proc.returncode, err.decode()


class DownloadInterruptTest(InterruptCase):
    def test_signal_removes_the_temporary_file_and_keeps_dest(self):
        box = self.fake.sandboxes.add("box1", name="web")
        big = self.tmp / "big.bin"
        big.write_bytes(os.urandom(1 << 20))
        self.fake.files.serve(box.sandbox_id, "/big", str(big), piece=4096, delay=0.05)
        dest = self.work / "keep.bin"
        for sig, status in SIGNALS:
            with self.subTest(signal=sig.name):
                dest.write_bytes(b"precious")
                proc = self.start_qm("sbx", "cp", "web:/big", "keep.bin")
                self.wait_until("the temporary file", lambda: any(
                    n.startswith(".keep.bin.qm-") for n in os.listdir(self.work)))
                proc.send_signal(sig)
                code, _ = self.finish(proc)
                self.assertEqual(code, status)
                self.assertEqual(sorted(os.listdir(self.work)), ["keep.bin"])
                self.assertEqual(dest.read_bytes(), b"precious")


class InPlaceCopyInterruptTest(InterruptCase):
    """A DEST written in place (a second hard link here) gets the downloaded data copied into
    it at the end. Signals that come once that copy has begun, strace injecting the first as
    the room is reserved (fallocate) and the second as the old tail is cut (ftruncate), wait
    for it: DEST and its link are wholly new, the temporary file is gone, and qm said so."""

    def test_signals_during_the_copy_into_dest_wait_for_it(self):
        box = self.fake.sandboxes.add("box1", name="web")
        new = os.urandom(1 << 20)
        box.files["/f"] = new
        dest = self.work / "shared"
        for first, status in SIGNALS:
            for second in (None, signal.SIGINT, signal.SIGTERM):
                with self.subTest(first=first.name, second=second and second.name):
                    # Longer than the new data, so that an uncut tail would show.
                    dest.write_bytes(b"o" * (2 << 20))
                    (self.work / "alias").unlink(missing_ok=True)
                    os.link(dest, self.work / "alias")
                    inject = ["-e", f"inject=fallocate:signal={first.name}:when=1"]
                    if second:
                        inject += ["-e", f"inject=ftruncate:signal={second.name}:when=1"]
                    result = self.run_traced(
                        ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                         "trace=fallocate,ftruncate", *inject],
                        self.qm_argv("sbx", "cp", "web:/f", "shared"))
                    self.assertEqual((result.status, result.out, result.err),
                                     (status, "", "Finishing shared before exiting\n"))
                    self.assertEqual(sorted(os.listdir(self.work)), ["alias", "shared"])
                    self.assertEqual(os.stat(dest).st_nlink, 2)
                    self.assertTrue(dest.read_bytes() == new, "DEST is not wholly new")


class SettingsWriteInterruptTest(InterruptCase):
    """The credentials and settings files are written through a temporary file beside them;
    an interrupt before its rename removes it. strace sends the signal as the temporary file,
    complete and not yet renamed, is flushed (its first fsync)."""

    def test_login_and_init_leave_no_temporary_file(self):
        self.fake_browser()
        cases = [
            # command, the directory of the file written, its name
            (("login",), self.credentials_path.parent, "credentials.toml"),
            (("init", "--no-confirm"), self.work / ".quillmarsh", "config.toml"),
        ]
        for args, directory, name in cases:
            for sig, status in SIGNALS:
                with self.subTest(command=args[0], signal=sig.name):
                    self.fake.auth.script_poll("approved")
                    if args[0] == "init":  # an earlier case's file may have been saved
                        shutil.rmtree(directory, ignore_errors=True)
                    result = self.run_traced(
                        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                         "-e", f"inject=fsync:signal={sig.name}:when=1"], self.qm_argv(*args))
                    self.assertEqual(result.status, status, result.err)
                    self.assertEqual([n for n in os.listdir(directory) if ".qm-" in n], [])
                    # Whichever came first, the removal or the rename: the file is the old
                    # one (none for init) or the new one, whole.
                    if (directory / name).exists() or args[0] == "login":
                        self.assertIn("token" if args[0] == "login" else "project",
                                      (directory / name).read_text())


class RunInterruptTest(InterruptCase):
    def start_run(self) -> subprocess.Popen:
        self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
        # The command's output stalls after its first line.
        self.fake.proxy.script_run(sse.started(3), sse.stdout("hi"), sse.exited(0),
                                   chunk_delay=30)
        proc = self.start_qm("sbx", "run", "--", "sleep", "100")
        self.wait_until("the run", lambda: self.fake.requests_to("POST", "/api/v1/processes/run"))
        return proc

    def test_signal_deletes_the_sandbox_once(self):
        for sig, status in SIGNALS:
            with self.subTest(signal=sig.name):
                self.fake.clear_requests()
                proc = self.start_run()
                proc.send_signal(sig)
                code, err = self.finish(proc)
                self.assertEqual((code, err), (status, "Creating sandbox with default image...\n"))
                self.assertEqual([r.path for r in self.fake.requests_to("DELETE")], [f"{BOX}/sbx9"])

    def test_failed_delete_names_the_sandbox_and_the_command(self):
        self.fake.script("DELETE", f"{BOX}/sbx9", status=500, body="down")
        proc = self.start_run()
        proc.send_signal(signal.SIGINT)
        code, err = self.finish(proc)
        self.assertEqual((code, err), (130, "Creating sandbox with default image...\n"
                                            "Sandbox sbx9 may still be running; remove it with: "
                                            "qm sbx terminate sbx9\n"))

    def test_the_sandbox_is_named_only_where_it_may_have_survived(self):
        """A DELETE answered 404 finds the sandbox gone: nothing is named, after the command's
        own end or an interrupt alike. Any other refusal (a 409's conflict is with a sandbox
        that is there) or no answer may leave it running, and it is named."""
        for failure, named in (({"status": 404, "body": "no such sandbox"}, False),
                               ({"status": 409, "body": "busy"}, True),
                               ({"status": 500, "body": "down"}, True),
                               ({"drop": "reset"}, True)):
            for interrupted in (False, True):
                with self.subTest(failure=failure, interrupted=interrupted):
                    self.fake.clear_requests()
                    self.fake.clear_scripts()
                    self.fake.script("DELETE", f"{BOX}/sbx9", **failure)
                    if interrupted:
                        proc = self.start_run()
                        proc.send_signal(signal.SIGINT)
                        result = self.finish(proc)
                    else:
                        self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
                        self.fake.proxy.script_run(sse.started(3), sse.stdout("hi"), sse.exited(0))
                        run = self.run_qm("sbx", "run", "--", "echo", "hi")
                        result = (run.status, run.err)
                    self.assertEqual(result, (130 if interrupted else 0,
                                              "Creating sandbox with default image...\n"
                                              + (sandbox_left("sbx9") if named else "")))
                    self.assertTrue(self.fake.requests_to("DELETE", f"{BOX}/sbx9"))

    def test_second_interrupt_during_the_delete_exits_at_once(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.hold("DELETE", f"{BOX}/sbx9", gate)
        proc = self.start_run()
        proc.send_signal(signal.SIGINT)
        self.wait_until("the delete", lambda: self.fake.requests_to("DELETE"))
        proc.send_signal(signal.SIGINT)
        code, err = self.finish(proc, timeout=5)
        self.assertEqual((code, err), (130, "Creating sandbox with default image...\n"
                                            "Sandbox sbx9 may still be running; remove it with: "
                                            "qm sbx terminate sbx9\n"))
        self.assertEqual(len(self.fake.requests_to("DELETE")), 1)


class NoRequestAfterTheSignalTest(InterruptCase):
    """The command's own thread runs on while the interrupt's clean-ups do, and starts no
    request meanwhile. strace sends the signal as the transfer of one of its requests is set up
    (curl's socketpair for it, the how-manieth counted in a run without the signal), after the
    last look for an interrupt before that request: the request never goes out, the command
    never starts in the sandbox, and the sandbox goes all the same."""

    def script(self) -> None:
        self.fake.clear_requests()
        self.fake.sandboxes.script_create("pending", "running", sandbox_id="sbx9")
        self.fake.proxy.script_run(sse.started(3), sse.stdout("hi"), sse.exited(0))

    def test_one_shot_run(self):
        argv = self.qm_argv("sbx", "run", "--", "echo", "hi")
        self.script()
        log = self.tmp / "calls"
        plain = self.run_traced(["strace", "-f", "-qq", "-s", "200", "-o", str(log),
                                 "-e", "trace=execve,socketpair,sendto"], argv)
        self.assertEqual(plain.status, 0, plain.err)
        lines = log.read_text().splitlines()
        main = lines[0].split()[0]

        def transfer_of(request: str) -> int:
            nth = 0
            for line in lines:
                if line.split()[0] == main and " socketpair(" in line:
                    nth += 1
                if request in line:
                    return nth
            self.fail(f"no {request} in a plain run")

        for request in (f"GET {BOX}/sbx9", "POST /api/v1/processes/run"):
            nth = transfer_of(request)
            for sig, status in SIGNALS:
                with self.subTest(request=request, signal=sig.name):
                    self.script()
                    result = self.run_traced(
                        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=socketpair",
                         "-e", f"inject=socketpair:signal={sig.name}:when={nth}"], argv)
                    self.assertEqual(result.status, status, result.err)
                    method, path = request.split(" ")
                    self.assertEqual(self.fake.requests_to(method, path), [])
                    self.assertEqual([r.path for r in self.fake.requests_to("DELETE")],
                                     [f"{BOX}/sbx9"])

    def held_run(self, *, signal_while_held: bool = False,
                 signal_at_look: int | None = None) -> tuple[QmResult, list[str]]:
        """A one-shot run whose status reply the fake holds while strace attaches to the
        command's thread (the main thread), and lets go once strace is there. Without a look to
        signal at, strace shows its polls and its network calls; with one, only its polls of
        qm's own pipes, which it counts to send SIGINT at the how-manieth. Returns the run's
        result and the trace, in which each descriptor is named."""
        self.script()
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.hold("GET", f"{BOX}/sbx9", gate)
        env = self.env()
        if "ASAN_OPTIONS" in env:  # LeakSanitizer cannot look for leaks in a traced process
            env = {"ASAN_OPTIONS": env["ASAN_OPTIONS"] + ":detect_leaks=0"}
        proc = self.start_qm("sbx", "run", "--", "echo", "hi", env=env, traceable=True)
        self.wait_until("the status request", lambda: self.fake.requests_to("GET", f"{BOX}/sbx9"))
        if signal_at_look is None:
            options = ["-e", "trace=poll,%network"]
        else:
            pipes = {os.readlink(f"/proc/{proc.pid}/fd/{fd}")
                     for fd in os.listdir(f"/proc/{proc.pid}/fd") if int(fd) > 2}
            options = ["-e", "trace=poll",
                       "-e", f"inject=poll:signal=SIGINT:when={signal_at_look}"]
            for pipe in sorted(p for p in pipes if p.startswith("pipe:")):
                options += ["-P", pipe]
        log = self.tmp / "trace"
        tracer = subprocess.Popen(["strace", "-y", "-s", "100", "-o", str(log), *options,
                                   "-p", str(proc.pid)], stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        # strace says so once it has stopped the thread: from then on it sees each call.
        self.assertIn("attached", tracer.stderr.readline())
        if signal_while_held:
            proc.send_signal(signal.SIGINT)
        gate.set()
        code, err = self.finish(proc)
        tracer.communicate(timeout=20)
        return QmResult(code, b"", err.encode()), log.read_text().splitlines()

    def test_signal_at_each_look_before_the_run_request(self):
        """The signal while the status reply is awaited, and at each look for an interrupt from
        the status reply to the run request, where it cuts the look short: the run request
        never goes out.

        The looks are polls of the signal pipe. Counted from the status reply on, and among the
        polls of qm's pipes only, they come in the same order on every run, whatever the timing
        of the transfers around them. The last one comes right before the run request goes out,
        with no network call between (not even a look at the connection): a signal after it
        would find the request on its way."""
        plain, trace = self.held_run()
        self.assertEqual(plain.status, 0, plain.err)
        run = next(i for i, line in enumerate(trace) if line.startswith("sendto("))
        self.assertIn("POST /api/v1/processes/run ", trace[run])
        looks = sum(1 for line in trace[:run] if PIPE_POLL.match(line))
        self.assertGreater(looks, 0, trace)
        self.assertRegex(trace[run - 1], PIPE_POLL,
                         "the run request goes out without a look right before it:\n"
                         + "\n".join(trace[max(run - 8, 0):run + 1]))

        for look in [None, *range(1, looks + 1)]:
            with self.subTest(signal=f"at look {look} of {looks}" if look else "while held"):
                result, trace = self.held_run(signal_while_held=look is None,
                                              signal_at_look=look)
                if look:
                    # The signal came at that look and cut it short.
                    came = next((i for i, line in enumerate(trace)
                                 if line.startswith("--- SIGINT")), None)
                    self.assertIsNotNone(came, f"no signal came at look {look}: {trace}")
                    self.assertEqual(sum(1 for line in trace[:came] if PIPE_POLL.match(line)),
                                     look, trace)
                    self.assertIn("ERESTART", trace[came - 1])
                self.assertEqual(result.status, 130, result.err)
                self.assertEqual(self.fake.requests_to("POST", "/api/v1/processes/run"), [])
                self.assertEqual([r.path for r in self.fake.requests_to("DELETE")],
                                 [f"{BOX}/sbx9"])


# A poll of one of qm's own pipes, not its standard streams (strace -y names each descriptor).
PIPE_POLL = re.compile(r"poll\(\[\{fd=(?:[3-9]|\d\d+)<pipe:\[\d+\]>")


def thread_count(pid: int) -> int:
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return 0


class CreateInFlightCase(InterruptCase):
    """A signal while the create request of a command's own sandbox is in flight: the fake
    holds the reply until the test lets it go."""

    def hold_create(self) -> threading.Event:
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.hold("POST", BOX, gate)
        return gate

    def requests_after_create(self) -> list[tuple[str, str]]:
        requests = self.fake.requests
        create = next(i for i, r in enumerate(requests) if (r.method, r.path) == ("POST", BOX))
        return [(r.method, r.path) for r in requests[create + 1:]]

    def interrupt_during_create(self, proc: subprocess.Popen, sig: signal.Signals) -> None:
        """Sends `sig` once the create request has reached the fake, and returns once qm has
        taken it up (the interrupt's clean-up runs on a thread of its own) or has ended."""
        self.wait_until("the create request", lambda: self.fake.requests_to("POST", BOX))
        before = thread_count(proc.pid)
        proc.send_signal(sig)
        self.wait_until("the interrupt's clean-up",
                        lambda: proc.poll() is not None or thread_count(proc.pid) > before)


class RunCreateInFlightTest(CreateInFlightCase):
    def test_reply_after_the_signal_names_the_sandbox_that_goes(self):
        lost = ("Sandbox sbx9 may still be running; remove it with: qm sbx terminate sbx9\n")
        for sig, status in SIGNALS:
            for delete_status, line in ((200, ""), (500, lost)):
                with self.subTest(signal=sig.name, delete=delete_status):
                    self.fake.clear_requests()
                    self.fake.clear_scripts()
                    self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
                    if delete_status != 200:
                        self.fake.script("DELETE", f"{BOX}/sbx9", status=delete_status, body="down")
                    gate = self.hold_create()
                    proc = self.start_qm("sbx", "run", "--", "true")
                    self.interrupt_during_create(proc, sig)
                    gate.set()
                    code, err = self.finish(proc)
                    self.assertEqual((code, err),
                                     (status, "Creating sandbox with default image...\n" + line))
                    # The reply starts nothing: no wait for the sandbox, no run in it.
                    self.assertEqual(self.requests_after_create(), [("DELETE", f"{BOX}/sbx9")])

    def test_no_reply_within_the_wait_says_a_sandbox_may_be_left(self):
        gate = self.hold_create()
        proc = self.start_qm("sbx", "run", "--", "true")
        self.interrupt_during_create(proc, signal.SIGINT)
        code, err = self.finish(proc)
        gate.set()
        self.assertEqual((code, err), (130, "Creating sandbox with default image...\n"
                                            "A sandbox was being created and may still be "
                                            "running; find it with: qm sbx ls\n"))
        self.assertEqual(self.fake.requests_to("DELETE"), [])

    def test_failed_create_leaves_nothing_to_remove(self):
        """A create that fails after the signal names no sandbox: nothing to delete or report."""
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.script("POST", BOX, status=500, body="down", gate=gate)
        proc = self.start_qm("sbx", "run", "--", "true")
        self.interrupt_during_create(proc, signal.SIGINT)
        gate.set()
        code, err = self.finish(proc)
        self.assertEqual((code, err), (130, "Creating sandbox with default image...\n"))
        self.assertEqual(self.fake.requests_to("DELETE"), [])


class BuildCase(InterruptCase):
    def image_commands(self) -> bool:
        probe = self.run_qm("sbx", "image", "ls")
        self.fake.clear_requests()
        return b"is not available in this build" not in probe.stderr

    def builder_deletes(self) -> list:
        return [r for r in self.fake.requests_to("DELETE") if r.path.startswith(f"{BOX}/")]

    def app(self) -> str:
        app = self.work / "app"
        app.mkdir()
        (app / "Dockerfile").write_text("FROM alpine\nCOPY . /app\n")
        (app / "data.bin").write_bytes(os.urandom(1 << 16))
        return str(app / "Dockerfile")


class BuilderCreateInFlightTest(CreateInFlightCase, BuildCase):
    """The image build's builder sandbox, interrupted while its create request is in flight."""

    def start_build(self, tmp: Path) -> subprocess.Popen:
        tmp.mkdir()
        return self.start_qm("sbx", "image", "create", self.dockerfile, env={"TMPDIR": str(tmp)})

    def setUp(self) -> None:
        super().setUp()
        if not self.image_commands():
            self.skipTest("the image commands are not part of this build yet")
        self.dockerfile = self.app()

    def test_reply_after_the_signal_names_the_builder_that_goes(self):
        for sig, status in SIGNALS:
            with self.subTest(signal=sig.name):
                self.fake.clear_requests()
                gate = self.hold_create()
                tmp = self.tmp / f"tmp-{sig.name}"
                proc = self.start_build(tmp)
                self.interrupt_during_create(proc, sig)
                gate.set()
                code, err = self.finish(proc)
                self.assertEqual(code, status, err)
                self.assertNotIn("may still be running", err)
                self.assertEqual(len(self.builder_deletes()), 1)
                # The reply starts no build: the builder's removal is all that follows.
                self.assertEqual([m for m, _ in self.requests_after_create()], ["DELETE"])
                self.assertEqual(os.listdir(tmp), [])

    def test_no_reply_within_the_wait_says_a_sandbox_may_be_left(self):
        gate = self.hold_create()
        proc = self.start_build(self.tmp / "tmpdir")
        self.interrupt_during_create(proc, signal.SIGINT)
        code, err = self.finish(proc)
        gate.set()
        self.assertEqual(code, 130, err)
        self.assertTrue(err.endswith("\nA sandbox was being created and may still be running; "
                                     "find it with: qm sbx ls\n"), err)
        self.assertEqual(self.builder_deletes(), [])


class BuilderGoneTest(BuildCase):
    def test_a_builder_the_service_no_longer_knows_is_not_named(self):
        """The build interrupted during its upload: a builder whose DELETE is answered 404 is
        gone, and only one refused otherwise is named as left."""
        if not self.image_commands():
            self.skipTest("the image commands are not part of this build yet")
        dockerfile = self.app()
        for status, named in ((404, False), (500, True)):
            with self.subTest(delete=status):
                self.fake.clear_requests()
                self.fake.clear_scripts()
                self.fake.sandboxes.script_create("running", sandbox_id="bld1")
                self.fake.script("DELETE", f"{BOX}/bld1", status=status, body="nope")
                tmp = self.tmp / f"tmp-{status}"
                tmp.mkdir()
                gate = threading.Event()
                self.addCleanup(gate.set)
                self.fake.hold("PUT", "/api/v1/files", gate)
                proc = self.start_qm("sbx", "image", "create", dockerfile, env={"TMPDIR": str(tmp)})
                self.wait_until("the upload", lambda: self.fake.requests_to("PUT", "/api/v1/files"))
                proc.send_signal(signal.SIGTERM)
                code, err = self.finish(proc)
                gate.set()
                self.assertEqual(code, 143, err)
                self.assertEqual(err.endswith(sandbox_left("bld1")), named, err)
                self.assertEqual(len(self.builder_deletes()), 1)
                self.assertEqual(os.listdir(tmp), [])


class InterruptBeforeBuilderCreateTest(BuildCase):
    """An interrupt after the template build is prepared and before the builder's create request
    goes out. strace sends the signal as qm writes its line about creating the builder (the
    how-manieth of its writes to standard error that is, counted in a run without it): no
    builder is created, none is said to be left, and nothing waits for the reply of a request
    never sent."""

    def traced(self, err: Path, *strace: str) -> QmResult:
        # Standard error goes to a file that strace alone watches (-P), so that only writes to it
        # are counted: strace counts each thread's writes apart, and other writes (a thread's
        # wake-ups, a sanitizer's own) would take the signal at some early moment instead.
        argv = self.qm_argv("sbx", "image", "create", self.dockerfile)
        script = 'err=$1; shift; exec "$@" 2>"$err"'
        result = self.run_traced(["sh", "-c", script, "sh", str(err), "strace", "-f", "-qq",
                                  "-P", str(err), *strace], argv, env={"TMPDIR": str(self.tmpdir)})
        return QmResult(result.status, result.stdout, err.read_bytes())

    def test_no_builder_is_created_or_named(self):
        if not self.image_commands():
            self.skipTest("the image commands are not part of this build yet")
        self.dockerfile = self.app()
        self.tmpdir = self.tmp / "tmpdir"
        self.tmpdir.mkdir()
        log = self.tmp / "writes"
        err = self.tmp / "stderr"
        plain = self.traced(err, "-s", "200", "-o", str(log), "-e", "trace=write")
        self.assertEqual(plain.status, 0, plain.err)
        writes = [line for line in log.read_text().splitlines() if " write(" in line]
        nth = next(i for i, line in enumerate(writes, 1) if "Creating rootfs builder" in line)
        for sig, status in SIGNALS:
            with self.subTest(signal=sig.name):
                self.fake.clear_requests()
                result = self.traced(err, "-o", "/dev/null", "-e", "trace=write",
                                     "-e", f"inject=write:signal={sig.name}:when={nth}")
                self.assertEqual(result.status, status, result.err)
                self.assertTrue(result.err.endswith("Creating rootfs builder sandbox from "
                                                    "quillmarsh/rootfs-builder:latest...\n"),
                                result.err)
                self.assertEqual(self.fake.requests_to("POST", BOX), [])
                self.assertEqual(os.listdir(self.tmpdir), [])


class IgnoredAtStartTest(BuildCase):
    """Started with a signal ignored, qm leaves it ignored while it holds something to undo,
    so that signal neither ends the command nor undoes anything."""

    def assert_still_ignored(self, proc: subprocess.Popen, sig: signal.Signals) -> None:
        ignored, caught = signal_masks(proc.pid)
        bit = 1 << (sig - 1)
        self.assertEqual((bool(ignored & bit), bool(caught & bit)), (True, False),
                         f"{sig.name} is no longer ignored")

    def test_download(self):
        box = self.fake.sandboxes.add("box1", name="web")
        data = os.urandom(1 << 16)
        gate = threading.Event()
        self.addCleanup(gate.set)

        def pieces():
            yield data[:4096]
            gate.wait(30)
            yield data[4096:]

        self.fake.script("GET", "/api/v1/files", status=200, chunks=pieces(), framing="close",
                         content_type="application/octet-stream",
                         headers=[("Content-Length", str(len(data)))])
        proc = self.start_qm("sbx", "cp", f"{box.name}:/big", "out.bin", ignored=(signal.SIGHUP,))
        self.wait_until("the temporary file", lambda: any(
            n.startswith(".out.bin.qm-") for n in os.listdir(self.work)))
        self.assert_still_ignored(proc, signal.SIGHUP)
        proc.send_signal(signal.SIGHUP)
        gate.set()
        code, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertEqual((self.work / "out.bin").read_bytes(), data)
        self.assertEqual(sorted(os.listdir(self.work)), ["out.bin"])

    def test_one_shot_run(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
        self.fake.proxy.script_run(sse.started(3), sse.stdout("hi"), sse.Wait(gate), sse.exited(0))
        proc = self.start_qm("sbx", "run", "--", "echo", "hi", ignored=(signal.SIGINT,))
        self.wait_until("the run", lambda: self.fake.requests_to("POST", "/api/v1/processes/run"))
        self.assert_still_ignored(proc, signal.SIGINT)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(self.fake.requests_to("DELETE"), [])
        gate.set()
        out, err = proc.communicate(timeout=20)
        self.assertEqual((proc.returncode, out, err),
                         (0, b"hi\n", b"Creating sandbox with default image...\n"))
        # Removed once, by the command's own end.
        self.assertEqual([r.path for r in self.fake.requests_to("DELETE")], [f"{BOX}/sbx9"])

    def test_image_create(self):
        if not self.image_commands():
            self.skipTest("the image commands are not part of this build yet")
        tmp = self.tmp / "tmpdir"
        tmp.mkdir()
        dockerfile = self.app()
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.fake.hold("PUT", "/api/v1/files", gate)
        proc = self.start_qm("sbx", "image", "create", dockerfile, ignored=(signal.SIGHUP,),
                             env={"TMPDIR": str(tmp)})
        self.wait_until("the upload", lambda: self.fake.requests_to("PUT", "/api/v1/files"))
        self.assert_still_ignored(proc, signal.SIGHUP)
        proc.send_signal(signal.SIGHUP)
        gate.set()
        code, err = self.finish(proc, timeout=60)
        self.assertEqual(code, 0, err)
        self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(len(self.builder_deletes()), 1)


    def test_tunnel_listener(self):
        box = self.fake.sandboxes.add("box1", name="web")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = self.start_qm("sbx", "tunnel", box.name, "8000", "-l", str(port),
                             ignored=(signal.SIGINT,))
        line = proc.stderr.readline().decode()
        self.assertTrue(line.startswith("Listening on 127.0.0.1:"), line)
        self.assert_still_ignored(proc, signal.SIGINT)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM, err)


class TemporaryFileTest(BuildCase):
    """What a command writes for itself goes on an interrupt."""

    def test_interrupted_upload_leaves_no_build_context_archive(self):
        if not self.image_commands():
            self.skipTest("the image commands are not part of this build yet")
        dockerfile = self.app()
        for sig, status in SIGNALS:
            with self.subTest(signal=sig.name):
                tmp = self.tmp / f"tmp-{sig.name}"
                tmp.mkdir()
                self.fake.clear_requests()
                gate = threading.Event()
                self.addCleanup(gate.set)
                rule = self.fake.hold("PUT", "/api/v1/files", gate)
                proc = self.start_qm("sbx", "image", "create", dockerfile, env={"TMPDIR": str(tmp)})
                self.wait_until("the upload",
                                lambda: self.fake.requests_to("PUT", "/api/v1/files"))
                self.assertEqual(len([n for n in os.listdir(tmp)
                                      if n.startswith("quillmarsh-build-context-")]), 1)
                proc.send_signal(sig)
                code, err = self.finish(proc)
                gate.set()
                self.assertEqual(code, status, err)
                self.assertEqual(os.listdir(tmp), [])
                # The builder sandbox goes too.
                self.assertEqual(len(self.builder_deletes()), 1)
                with self.fake.server.lock:
                    if rule in self.fake.server.rules:
                        self.fake.server.rules.remove(rule)


class SpinnerTest(InterruptCase):
    def test_interrupt_clears_the_spinner_line(self):
        """On a terminal, the wait's spinner is cleared before qm ends, as a failed push
        clears its own; the interrupt's lines and the prompt start on a clean line."""
        self.fake.sandboxes.script_create("pending", sandbox_id="sbx9")
        self.fake.script("DELETE", f"{BOX}/sbx9", status=500, body="down")
        d = self.tmp / "pane"
        d.mkdir()
        # Real one-second polls: the wait must outlast the test's look at it.
        pane = self.tmux(["sh", "-c", 'echo $$ > "$D/pid"; exec "$@"', "sh",
                          *self.qm_argv("sbx", "run", "--", "true")],
                         env={"D": str(d), "QM_FAKE_SLEEP": None})
        pane.wait_for("Waiting for sandbox to start...")
        os.kill(int((d / "pid").read_text()), signal.SIGINT)
        self.assertEqual(pane.wait_exit(), 130)
        lines = [l for l in pane.capture(history=True).splitlines() if l.strip()]
        self.assertEqual(lines, ["Creating sandbox with default image...",
                                 "Sandbox sbx9 may still be running; remove it with: "
                                 "qm sbx terminate sbx9"])


# A stand-in program that stays until killed: it makes the file $READY once it runs (its process
# id in it) and, on each SIGTERM it catches, the file $TERMED.
CATCHES_TERM = """import os, signal, sys
signal.signal(signal.SIGTERM, lambda *a: open(os.environ["TERMED"], "w").close())
with open(os.environ["READY"] + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(os.environ["READY"] + ".tmp", os.environ["READY"])
while True:
    signal.pause()
"""


class FurtherSignalTest(BuildCase):
    """Signals that come while the clean-ups run. The local ones (qm's temporary files, what the
    run made on disk, its children) still run to their end; a network one may be cut short, and
    then qm names what it leaves. The status is the first signal's."""

    def test_clone_interrupted_twice_removes_the_destination_and_stops_git(self):
        """git's checkout outlasts the SIGTERM that qm sends it; the second signal comes once it
        has caught that one. qm kills it, waits for it and removes what the run made."""
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        ready, termed = self.tmp / "ready", self.tmp / "termed"
        path = self.stand_in("git", f"""if [ "$1" = reset ]; then exec python3 -c '{CATCHES_TERM}'; fi
exec '{shutil.which("git")}' "$@"
""")
        for first, second in ((signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT),
                              (signal.SIGHUP, signal.SIGHUP)):
            with self.subTest(first=first.name, second=second.name):
                ready.unlink(missing_ok=True)
                termed.unlink(missing_ok=True)
                proc = self.start_qm("git", "clone", "demo", "out", "--cache-dir",
                                     str(self.work / "cache"),
                                     env={"PATH": path, "READY": str(ready), "TERMED": str(termed)})
                self.wait_until("the checkout", ready.exists)
                git = int(ready.read_text())
                self.addCleanup(kill_if_running, git)
                proc.send_signal(first)
                self.wait_until("git's SIGTERM", lambda: termed.exists() or proc.poll() is not None)
                proc.send_signal(second)
                code, err = self.finish(proc)
                self.assertEqual(code, 128 + first, err)
                self.assertTrue(ended(git), "git outlived qm")
                self.assertFalse((self.work / "out").exists(), "the destination is left")
                self.assertEqual([p.name for p in (self.work / "cache").glob("*.tmp-*")], [])

    # How the git wrapper starts its own program at the checkout, and what the program does
    # before it writes its process id to $READY and sleeps, holding git's output open.
    WRAPPED = {
        "ends at SIGTERM": ("", ""),
        "ignores SIGTERM and SIGINT": ("", "trap '' TERM INT\n"),
        # Out of the wrapper's process group: not stopped, but no longer read either.
        "leaves the group": ("setsid ", ""),
    }

    def git_wrapper(self, case: str) -> str:
        """A git that runs the real one, but at the checkout a program of its own (as the case
        says), which it waits for rather than making way for it."""
        start, prologue = self.WRAPPED[case]
        program = self.tmp / "program"
        program.write_text(f"""#!/bin/sh
{prologue}echo $$ > "$READY.tmp" && mv "$READY.tmp" "$READY" && exec sleep 600
""")
        program.chmod(0o755)
        return self.stand_in("git", f"""if [ "$1" = reset ]; then
  {start}'{program}'
  exit 0
fi
exec '{shutil.which("git")}' "$@"
""")

    def test_clone_interrupted_while_a_git_wrapper_runs_a_program_of_its_own(self):
        """git may be a wrapper that runs the real one as its own child rather than in its
        place. The interrupt stops the wrapper with all it started; the program the wrapper
        started must not keep qm waiting on the output it still holds, nor outlive qm."""
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        ready = self.tmp / "ready"
        for case in self.WRAPPED:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(case=case, signal=sig.name):
                    ready.unlink(missing_ok=True)
                    proc = self.start_qm("git", "clone", "demo", "out", "--cache-dir",
                                         str(self.work / "cache"),
                                         env={"PATH": self.git_wrapper(case), "READY": str(ready)})
                    self.wait_until("the checkout", ready.exists)
                    program = int(ready.read_text())
                    self.addCleanup(kill_if_running, program)
                    proc.send_signal(sig)
                    try:
                        code, err = self.finish(proc)
                        left = (self.work / "out").exists()
                        self.assertEqual(code, 128 + sig, err)
                        self.assertFalse(left, "the destination is left")
                        if case != "leaves the group":
                            # Killed before qm ends; it may take a moment to be gone.
                            self.wait_until("the end of the wrapper's program",
                                            lambda: ended(program))
                    finally:  # so that a failed case leaves the next one as it found it
                        kill_if_running(program)
                        proc.kill()
                        shutil.rmtree(self.work / "out", ignore_errors=True)

    def test_ctrl_c_on_the_terminal_stops_git_and_what_it_started(self):
        """In the terminal's foreground, git shares qm's process group: the terminal's Ctrl-C
        reaches it and the program it started, and qm ends with the status of the signal."""
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        ready = self.tmp / "ready"
        pane = self.qm_tmux("git", "clone", "demo", "out", "--cache-dir", str(self.work / "cache"),
                            env={"PATH": self.git_wrapper("ends at SIGTERM"),
                                 "READY": str(ready)})
        self.wait_until("the checkout", ready.exists)
        program = int(ready.read_text())
        self.addCleanup(kill_if_running, program)
        pane.send_keys("C-c")
        self.assertEqual(pane.wait_exit(timeout=20), 130)
        self.assertFalse((self.work / "out").exists(), "the destination is left")
        self.wait_until("the end of the wrapper's program", lambda: ended(program))

    def test_git_may_ask_on_the_terminal(self):
        """What git runs may ask on the terminal (ssh for a passphrase, a credential helper):
        in the terminal's foreground, its question is shown and the answer reaches it, rather
        than the terminal stopping it as a background group and qm waiting for ever."""
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        answer = self.tmp / "answer"
        asks = self.tmp / "asks.py"
        asks.write_text("import os, signal, sys\n"
                        "for s in (signal.SIGTTIN, signal.SIGTTOU): signal.signal(s, signal.SIG_DFL)\n"
                        "tty = os.open('/dev/tty', os.O_RDWR)\n"
                        "os.write(tty, b'passphrase: ')\n"
                        "open(sys.argv[1], 'w').write(os.read(tty, 100).decode().strip())\n")
        path = self.stand_in("git", f"""if [ "$1" = reset ]; then
  python3 '{asks}' "$ANSWER" || exit 1
fi
exec '{shutil.which("git")}' "$@"
""")
        pane = self.qm_tmux("git", "clone", "demo", "out", "--cache-dir", str(self.work / "cache"),
                            env={"PATH": path, "ANSWER": str(answer)})
        pane.wait_for("passphrase: ", timeout=20)
        pane.send_keys("yes", "Enter")
        self.assertEqual(pane.wait_exit(timeout=20), 0, pane.capture(history=True))
        self.assertEqual(answer.read_text(), "yes")
        self.assertTrue((self.work / "out" / ".git").is_dir())

    def test_builder_removal_cut_short_still_removes_the_build_context(self):
        """The builder's removal waits on the fake when the second signal comes: it is cut
        short and named, and the build context archive goes all the same."""
        if not self.image_commands():
            self.skipTest("the image commands are not part of this build yet")
        dockerfile = self.app()
        for first, second in ((signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGINT)):
            with self.subTest(first=first.name, second=second.name):
                self.fake.clear_requests()
                self.fake.clear_scripts()
                self.fake.sandboxes.script_create("running", sandbox_id=f"bld-{first.name}")
                tmp = self.tmp / f"tmp-{first.name}"
                tmp.mkdir()
                gate = threading.Event()
                self.addCleanup(gate.set)
                self.fake.hold("PUT", "/api/v1/files", gate)
                self.fake.hold("DELETE", f"{BOX}/{{id}}", gate)
                proc = self.start_qm("sbx", "image", "create", dockerfile, env={"TMPDIR": str(tmp)})
                self.wait_until("the upload", lambda: self.fake.requests_to("PUT", "/api/v1/files"))
                proc.send_signal(first)
                self.wait_until("the builder's removal", self.builder_deletes)
                proc.send_signal(second)
                code, err = self.finish(proc)
                gate.set()
                self.assertEqual(code, 128 + first, err)
                self.assertTrue(err.endswith(sandbox_left(f"bld-{first.name}")), err)
                self.assertEqual(os.listdir(tmp), [])

    def test_download_signals_back_to_back_leave_no_temporary_file(self):
        box = self.fake.sandboxes.add("box1", name="web")
        big = self.tmp / "big.bin"
        big.write_bytes(os.urandom(1 << 20))
        self.fake.files.serve(box.sandbox_id, "/big", str(big), piece=4096, delay=0.05)
        dest = self.work / "keep.bin"
        # Two signals sent at the same instant are taken up in either order (the system hands
        # over the lower number first, and two threads may take one each): either counts as the
        # first, but nothing ends qm as a signal's default action would.
        for first, second in ((signal.SIGINT, signal.SIGINT), (signal.SIGINT, signal.SIGTERM),
                              (signal.SIGTERM, signal.SIGHUP), (signal.SIGQUIT, signal.SIGTERM)):
            with self.subTest(first=first.name, second=second.name):
                dest.write_bytes(b"precious")
                proc = self.start_qm("sbx", "cp", "web:/big", "keep.bin")
                self.wait_until("the temporary file", lambda: any(
                    n.startswith(".keep.bin.qm-") for n in os.listdir(self.work)))
                proc.send_signal(first)
                proc.send_signal(second)
                code, err = self.finish(proc)
                self.assertIn(code, (128 + first, 128 + second), err)
                self.assertEqual(err, "")
                self.assertEqual(sorted(os.listdir(self.work)), ["keep.bin"])
                self.assertEqual(dest.read_bytes(), b"precious")

    def test_run_signals_back_to_back_delete_the_sandbox_or_name_it(self):
        # As for the download, either signal may count as the first.
        # Each case has a sandbox of its own: a removal that qm stopped waiting for under load
        # may reach the fake after the next case has begun.
        for n, (first, second) in enumerate(((signal.SIGINT, signal.SIGINT),
                                             (signal.SIGINT, signal.SIGTERM),
                                             (signal.SIGTERM, signal.SIGHUP))):
            with self.subTest(first=first.name, second=second.name):
                box = f"sbx9-{n}"
                self.fake.clear_requests()
                self.fake.sandboxes.script_create("running", sandbox_id=box)
                self.fake.proxy.script_run(sse.started(3), sse.stdout("hi"), sse.exited(0),
                                           chunk_delay=30)
                proc = self.start_qm("sbx", "run", "--", "sleep", "100")
                self.wait_until("the run",
                                lambda: self.fake.requests_to("POST", "/api/v1/processes/run"))
                proc.send_signal(first)
                proc.send_signal(second)
                code, err = self.finish(proc)
                self.assertIn(code, (128 + first, 128 + second), err)
                deletes = [r.path for r in self.fake.requests_to("DELETE")
                           if r.path == f"{BOX}/{box}"]
                self.assertIn(deletes, ([], [f"{BOX}/{box}"]))
                if not deletes:
                    self.assertTrue(err.endswith(sandbox_left(box)), err)


class QuitWithoutCoreTest(InterruptCase):
    """Ctrl-\\\\ ends every command with 131 and leaves no core file, also where the command has
    nothing to clean up, with core files allowed and written to the current folder."""

    def test_commands_without_clean_ups(self):
        box = self.fake.sandboxes.add("box1", name="web")
        (self.work / "local.bin").write_bytes(b"x" * 1000)
        (self.work / "notes.txt").write_bytes(b"hello\n")
        self.fake.git.add_repo(DEFAULT_PROJECT, "demo")
        (self.work / "site").mkdir()
        (self.work / "site" / "a.txt").write_bytes(b"a" * 100)
        self.assertTrue(box)
        cases = [
            ("upload", ("sbx", "cp", "local.bin", "web:/dest"), ("PUT", "/api/v1/files")),
            ("exec", ("sbx", "exec", "web", "--", "sleep", "9"),
             ("POST", "/api/v1/processes/run")),
            ("git push", ("git", "push", "--repo", "demo", "site"),
             ("POST", "/artifact-storage/v1/token")),
            ("parse", ("parse", "notes.txt"), ("PUT", "/documents/v2/files")),
        ]
        for name, args, (method, path) in cases:
            with self.subTest(command=name):
                self.fake.clear_requests()
                gate = threading.Event()
                self.addCleanup(gate.set)
                rule = self.fake.hold(method, path, gate)
                proc = self.start_qm(*args, limits={resource.RLIMIT_CORE: resource.RLIM_INFINITY})
                self.wait_until("the request", lambda: self.fake.requests_to(method, path))
                proc.send_signal(signal.SIGQUIT)
                code, err = self.finish(proc)
                gate.set()
                self.assertEqual(code, 131, err)
                self.assertEqual([n for n in os.listdir(self.work) if n.startswith("core")], [])
                with self.fake.server.lock:
                    if rule in self.fake.server.rules:
                        self.fake.server.rules.remove(rule)


class ThreadLimitTest(InterruptCase):
    """No thread can be started (each would take a stack larger than the address space may
    grow): the commands run all the same, without a watcher for their interrupts."""

    LIMITS = {resource.RLIMIT_STACK: 2 << 30, resource.RLIMIT_AS: 1 << 30}

    def run_limited(self, *args: str, env: dict[str, str] | None = None) -> tuple[int, str, str]:
        proc = self.start_qm(*args, env=env, limits=self.LIMITS)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out.decode(), err.decode()

    @unittest.skipIf(SANITIZED, "the sanitizers reserve far more address space than the limit")
    def test_commands_run_without_threads(self):
        box = self.fake.sandboxes.add("box1", name="web")
        box.files["/f"] = b"data" * 1000
        (self.work / "notes.txt").write_bytes(b"hello\n")
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        self.fake_browser()
        # Each command with what shows that it did its work.
        cases = [
            ("sbx cp", ("sbx", "cp", "web:/f", "out.bin"),
             lambda out: (self.work / "out.bin").read_bytes() == box.files["/f"]),
            ("parse", ("parse", "notes.txt"), lambda out: out == "# notes.txt\n\nhello\n"),
            ("sbx run", ("sbx", "run", "--", "true"),
             lambda out: [r.path for r in self.fake.requests_to("DELETE")] == [f"{BOX}/sbx9"]),
            ("git clone", ("git", "clone", "demo", "cloned", "--cache-dir", str(self.work / "cache")),
             lambda out: (self.work / "cloned" / ".git").is_dir()),
            ("init", ("init", "--no-confirm"),
             lambda out: (self.work / ".quillmarsh" / "config.toml").is_file()),
            ("login", ("login",), lambda out: "token" in self.credentials_path.read_text()),
        ]
        for name, args, did_its_work in cases:
            with self.subTest(command=name):
                self.fake.clear_requests()
                self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
                self.fake.auth.script_poll("approved")
                code, out, err = self.run_limited(*args)
                self.assertEqual(code, 0, err)
                self.assertTrue(did_its_work(out), (out, err))


class ChildSignalsTest(InterruptCase):
    """Children start with the signals at their default that qm catches or ignores for itself
    (SIGPIPE, SIGXFSZ), and keep ignored those that were ignored when qm started: a stand-in
    for each program records the signals it ignores."""

    RECORD = """name=$(basename "$0")
grep '^SigIgn' /proc/self/status | cut -f2 > "$RECORDS/.$name" && mv "$RECORDS/.$name" "$RECORDS/$name"
"""

    def ignored(self, name: str) -> int:
        """The standard signals (1 to 31) the stand-in `name` ignored, as a mask."""
        return int((self.tmp / "records" / name).read_text(), 16) & 0x7fffffff

    def test_deploy_program_python_parser_and_tput(self):
        records = self.tmp / "records"
        records.mkdir()
        path = self.stand_in("quillmarsh-deploy", self.RECORD)
        self.stand_in("python3", self.RECORD + f'exec {shutil.which("python3")} "$@"\n')
        self.stand_in("tput", self.RECORD + "echo 80\n")
        (self.work / "app.py").write_text("from quillmarsh import Image\n"
                                          "api = Image('api', '1.0', 'alpine')\n")
        self.fake.sandboxes.add("box1", name="web")
        env = {"PATH": path, "RECORDS": str(records), "TERM": "xterm",
               "DOCKER_HOST": f"unix://{self.tmp}/no-engine.sock"}
        for ignored in ((), (signal.SIGHUP,)):
            expected = sum(1 << (sig - 1) for sig in ignored)
            with self.subTest(ignored=[sig.name for sig in ignored]):
                for record in records.iterdir():
                    record.unlink()
                self.finish(self.start_qm("deploy", ignored=ignored, env=env))
                self.finish(self.start_qm("build-images", "app.py", ignored=ignored, env=env))
                # A terminal that gives no size: qm asks tput.
                master, slave = pty.openpty()
                self.addCleanup(os.close, master)
                proc = self.start_qm("sbx", "ssh", "web", ignored=ignored, env=env, stdin=slave)
                os.close(slave)
                self.wait_until("tput", lambda: (records / "tput").exists() or proc.poll() is not None)
                proc.kill()
                self.finish(proc)
                for name in ("quillmarsh-deploy", "python3", "tput"):
                    self.assertEqual(self.ignored(name), expected, name)


class ChildGroupTest(BuildCase):
    """Each program qm starts leads a process group of its own, so that an interrupt stops what
    it starts in turn; those that share the terminal with qm stay in qm's group, as does every
    program where no watcher passes the terminal's Ctrl-C on. A stand-in for each program records
    its process id, its group and the group of qm, its parent."""

    # The first run of each records (a later one may outlive qm, which the test ends).
    RECORD = """pgrp() { read -r s < "/proc/$1/stat"; set -- ${s##*") "}; echo "$3"; }
name=$(basename "$0")
[ -e "$RECORDS/$name" ] ||
  { echo "$$ $(pgrp $$) $(pgrp $PPID)" > "$RECORDS/.$name" && mv "$RECORDS/.$name" "$RECORDS/$name"; }
"""

    def group(self, name: str) -> str:
        """"own" for a stand-in that led its group, "qm's" for one in its parent's group."""
        pid, group, parent = (self.tmp / "records" / name).read_text().split()
        return {(True, False): "own", (False, True): "qm's"}.get(
            (group == pid, group == parent), f"neither: {pid} {group} {parent}")

    def test_programs_and_their_groups(self):
        records = self.tmp / "records"
        records.mkdir()
        path = self.stand_in("git", self.RECORD + f'exec \'{shutil.which("git")}\' "$@"\n')
        self.stand_in("python3", self.RECORD + f'exec \'{shutil.which("python3")}\' "$@"\n')
        self.stand_in("docker-credential-rec", self.RECORD + "cat >/dev/null; echo '{}'\n")
        self.stand_in("quillmarsh-deploy", self.RECORD)
        self.stand_in("tput", self.RECORD + "echo 80\n")
        self.stand_in("xdg-open", self.RECORD)
        self.fake.fastclone.add_fixture(DEFAULT_PROJECT, "demo")
        self.fake.sandboxes.add("box1", name="web")
        self.fake.auth.script_poll("approved")
        (self.work / "app.py").write_text("from quillmarsh import Image\n"
                                          "api = Image('api', '1.0', 'alpine')\n")
        docker = self.tmp / "docker"
        docker.mkdir()
        (docker / "config.json").write_text('{"credsStore": "rec"}')
        env = {"PATH": path, "RECORDS": str(records), "TERM": "xterm", "DOCKER_CONFIG": str(docker),
               "DOCKER_HOST": f"unix://{self.tmp}/no-engine.sock"}
        self.finish(self.start_qm("git", "clone", "demo", "out", "--cache-dir",
                                  str(self.work / "cache"), env=env))
        self.finish(self.start_qm("build-images", "app.py", env=env))
        self.finish(self.start_qm("deploy", env=env))
        self.finish(self.start_qm("login", env=env))
        images = self.image_commands()
        if images:
            self.finish(self.start_qm("sbx", "image", "create", self.app(), env=env))
        # A terminal that gives no size: qm asks tput.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = self.start_qm("sbx", "ssh", "web", env=env, stdin=slave)
        os.close(slave)
        self.wait_until("tput", lambda: (records / "tput").exists() or proc.poll() is not None)
        proc.kill()
        self.finish(proc)
        expected = {"git": "own", "python3": "own", "docker-credential-rec": "own",
                    "quillmarsh-deploy": "qm's", "tput": "qm's", "xdg-open": "qm's"}
        if not images:
            del expected["docker-credential-rec"]
        self.assertEqual({name: self.group(name) for name in expected}, expected)
        # No thread for the watcher: git stays in qm's group, where the terminal's Ctrl-C
        # reaches it. (The sanitizers cannot start within the address-space limit.)
        if SANITIZED:
            return
        shutil.rmtree(self.work / "out")
        (records / "git").unlink()
        proc = self.start_qm("git", "clone", "demo", "out", "--cache-dir", str(self.work / "cache"),
                             env=env, limits=ThreadLimitTest.LIMITS)
        code, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.group("git"), "qm's")


class ParserInterruptTest(InterruptCase):
    """An interrupt while qm build-images waits for its Python source parser stops the parser
    and waits for it; qm then ends with 128 + the signal."""

    def test_parser_is_stopped_and_waited_for(self):
        ready = self.tmp / "ready"
        # It never answers, and goes at SIGTERM.
        path = self.stand_in("python3", """echo $$ > "$READY.tmp" && mv "$READY.tmp" "$READY"
exec sleep 600
""")
        (self.work / "app.py").write_text("from quillmarsh import Image\n"
                                          "api = Image('api', '1.0', 'alpine')\n")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                ready.unlink(missing_ok=True)
                proc = self.start_qm("build-images", "app.py", env={"PATH": path, "READY": str(ready)})
                self.wait_until("the parser", ready.exists)
                parser = int(ready.read_text())
                self.addCleanup(kill_if_running, parser)
                proc.send_signal(sig)
                code = proc.wait(timeout=20)
                outlived = not ended(parser)
                kill_if_running(parser)  # it holds qm's standard error open
                _, err = proc.communicate(timeout=20)
                self.assertFalse(outlived, "the parser outlived qm")
                self.assertEqual((code, err), (128 + sig, b""))
