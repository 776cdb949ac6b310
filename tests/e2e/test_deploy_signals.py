"""Which signal the deploy program gets when qm is sent one, and how long it is given: SIGTERM
and SIGHUP as themselves, SIGQUIT as SIGTERM, Ctrl-C as SIGKILL; a program that outlasts its
signal is killed once a further one comes, and qm ends with the status of the first."""

from __future__ import annotations

import fcntl
import os
import platform
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

from apps_support import ended
from further_signals import SIGNALS, FurtherSignalCase, send_to_thread, steady
from qmtest import QmTestCase, wait_until

# Says which signals reached it, one a line; with OUTLAST set it takes them and goes on, with
# END_AT_ONCE set it ends as it starts, with BAD_LINE set it first writes a line that is not
# UTF-8. With LINES set it first writes that file's lines, in one write (cat's).
PROGRAM = """#!/bin/sh
[ -z "$LINES" ] || cat "$LINES"
[ -z "$END_AT_ONCE" ] || exit 0
[ -z "$BAD_LINE" ] || printf 'bad \\377 byte\\n'
got() { echo "$1" >> "$GOT"; [ -n "$OUTLAST" ] || exit 0; }
trap 'got TERM' TERM
trap 'got HUP' HUP
trap 'got INT' INT
echo $$ > "$READY.tmp" && mv "$READY.tmp" "$READY"
while :; do sleep 0.05; done
"""


# Where qm's main thread waits on the program's output and on its own signals with no time
# limit: poll(fds, 2, -1), or ppoll(fds, 2, NULL, ...) where there is no poll, by the syscall
# numbers and the second and third arguments in /proc/PID/syscall (an int's -1 as 32 bits).
WAITS = {"x86_64": {7: (2, 0xFFFFFFFF), 271: (2, 0)}, "aarch64": {73: (2, 0)}}


def takes_the_signals(pid: int) -> bool:
    """Whether qm waits in the loop that takes the ending signals for the deploy program: it
    starts the program first, so that a signal soon after the program's start may still go to
    the interrupt's watcher."""
    try:
        fields = Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    if len(fields) < 4 or not fields[0].isdigit():
        return False
    wait = WAITS.get(platform.machine(), {}).get(int(fields[0]))
    return wait == (int(fields[2], 16), int(fields[3], 16) & 0xFFFFFFFF)


# waitid, where qm waits for the program to end.
WAITID = {"x86_64": 247, "aarch64": 95}


def waits_for_the_program(pid: int) -> bool:
    try:
        call = Path(f"/proc/{pid}/syscall").read_text().split()[0]
    except (OSError, IndexError):
        return False
    return call.isdigit() and int(call) == WAITID.get(platform.machine())


def program_path(tmp: Path) -> str:
    """A PATH that finds the deploy program above first."""
    bin_dir = tmp / "bin"
    bin_dir.mkdir()
    (bin_dir / "quillmarsh-deploy").write_text(PROGRAM)
    (bin_dir / "quillmarsh-deploy").chmod(0o755)
    return f"{bin_dir}{os.pathsep}{os.environ['PATH']}"


class DeploySignalsTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.path = program_path(self.tmp)

    def deploy(self, outlast: bool) -> tuple[subprocess.Popen, int, Path]:
        got, ready = self.tmp / "got", self.tmp / "ready"
        got.unlink(missing_ok=True)
        ready.unlink(missing_ok=True)
        env = {"PATH": self.path, "GOT": str(got), "READY": str(ready),
               "OUTLAST": "1" if outlast else None}
        # A session of its own: no terminal's signals reach the program but through qm.
        proc = subprocess.Popen(self.qm_argv("deploy"), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(env), cwd=self.work, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wait_until(ready.exists, "the deploy program", timeout=30)
        program = int(ready.read_text())
        wait_until(lambda: takes_the_signals(proc.pid), "qm to take the ending signals itself",
                   timeout=30)
        self.addCleanup(lambda: ended(program) or os.kill(program, signal.SIGKILL))
        return proc, program, got

    def test_the_program_gets_the_signal_passed_on(self):
        for sig, passed, status in ((signal.SIGTERM, "TERM", 143), (signal.SIGHUP, "HUP", 129),
                                    (signal.SIGQUIT, "TERM", 131), (signal.SIGINT, None, 1)):
            with self.subTest(signal=sig.name):
                proc, program, got = self.deploy(outlast=False)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (status, b""))
                self.assertTrue(ended(program), "the deploy program is left")
                # Ctrl-C kills it: it has no say.
                self.assertEqual(got.read_text() if got.exists() else None,
                                 passed and passed + "\n")

    def test_a_further_signal_kills_a_program_that_outlasts_the_first(self):
        for first, further in ((signal.SIGTERM, signal.SIGINT), (signal.SIGHUP, signal.SIGTERM)):
            with self.subTest(first=first.name, further=further.name):
                proc, program, got = self.deploy(outlast=True)
                started = time.monotonic()
                proc.send_signal(first)
                wait_until(got.exists, "the program to take the signal")
                proc.send_signal(further)
                _, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (128 + first, b""))
                # Killed by the further signal: qm ended before the 10 seconds from the first
                # that the program would otherwise have had were over.
                self.assertLess(time.monotonic() - started, 10)
                wait_until(lambda: ended(program), "the end of the deploy program")

    def test_a_signal_as_the_program_starts(self):
        """A signal that comes just before the program starts starts nothing and ends qm as an
        interrupt (130 for a Ctrl-C); a Ctrl-C that comes as it starts, before qm has looked at
        its output once, kills it and ends with 1, as a later one does. strace sends the signal
        to qm's main thread at the last eventfd2 before the clone that makes the program (the
        start's own), or at the first rt_sigprocmask after it, which gives back the signals
        that the start held. A run traced first tells which calls those are (strace traces no
        other thread here)."""
        trace = self.tmp / "trace"
        got = self.tmp / "got"
        tracer = ["strace", "-q", "-o", trace, "-e", "trace=clone,clone3,eventfd2,rt_sigprocmask",
                  "-e", "signal=SIGINT,SIGTERM"]
        env = {"PATH": self.path, "GOT": str(got), "READY": str(self.tmp / "ready")}

        def the_start(lines: list[str]) -> int | None:
            """The index in `lines` of the clone that made the program, if one did."""
            starts = [i for i, line in enumerate(lines)
                      if re.match(r"clone3?\(.*CLONE_VFORK", line)]
            self.assertLessEqual(len(starts), 1, lines)
            return starts[0] if starts else None

        first = self.run_traced(tracer, self.qm_argv("deploy"), env={**env, "END_AT_ONCE": "1"})
        self.assertQm(first, 0, b"", b"")
        lines = trace.read_text().splitlines()
        start = the_start(lines)
        self.assertIsNotNone(start, lines)
        before = [i for i in range(start) if lines[i].startswith("eventfd2(")]
        after = [i for i in range(start + 1, len(lines)) if lines[i].startswith("rt_sigprocmask(")]
        self.assertTrue(before and after, lines)

        def nth(i: int) -> int:
            name = lines[i].split("(", 1)[0]
            return sum(line.startswith(name + "(") for line in lines[:i + 1])

        cases = [("before the start", "eventfd2", nth(before[-1]), "SIGINT", 130),
                 ("before the start", "eventfd2", nth(before[-1]), "SIGTERM", 143),
                 ("as the start returns", "rt_sigprocmask", nth(after[0]), "SIGINT", 1)]
        for when, name, count, sig, status in cases:
            with self.subTest(when=when, signal=sig):
                got.unlink(missing_ok=True)
                result = self.run_traced(
                    [*tracer, "-e", f"inject={name}:signal={sig}:when={count}"],
                    self.qm_argv("deploy"), env=env)
                run = trace.read_text().splitlines()
                taken = next((i for i, line in enumerate(run) if line.startswith(f"--- {sig} ")),
                             None)
                self.assertIsNotNone(taken, f"the signal never came: {run}")
                start = the_start(run)
                if start is not None:
                    program = int(run[start].rsplit("=", 1)[1])
                    self.addCleanup(lambda program=program:
                                    ended(program) or os.kill(program, signal.SIGKILL))
                if status == 1:
                    self.assertTrue(start is not None and taken == start + 2,
                                    f"the signal did not come as the program started: {run}")
                    wait_until(lambda: ended(program), "the end of the deploy program")
                else:
                    self.assertIsNone(start, f"the program started after the signal: {run}")
                self.assertQm(result, status, b"", b"")
                # Killed, or never started: it had no say.
                self.assertFalse(got.exists())

    def test_an_ending_signal_after_a_line_that_cannot_be_relayed_still_ends_qm(self):
        """A line that is not UTF-8 fails the relay, and qm waits for the program to end
        before it says so: an ending signal meanwhile stops the program and ends qm with its
        status."""
        if platform.machine() not in WAITID:
            self.skipTest(f"no waitid number known for {platform.machine()}")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                ready = self.tmp / "ready"
                ready.unlink(missing_ok=True)
                env = {"PATH": self.path, "GOT": str(self.tmp / "got"), "READY": str(ready),
                       "BAD_LINE": "1"}
                proc = subprocess.Popen(self.qm_argv("deploy"), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=self.env(env), cwd=self.work, start_new_session=True)
                self.addCleanup(lambda proc=proc: proc.poll() is None and proc.kill())
                wait_until(ready.exists, "the deploy program", timeout=30)
                program = int(ready.read_text())
                self.addCleanup(lambda program=program:
                                ended(program) or os.kill(program, signal.SIGKILL))
                wait_until(lambda: waits_for_the_program(proc.pid),
                           "qm to wait for the program", timeout=30)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (128 + sig, b""))
                wait_until(lambda: ended(program), "the end of the deploy program")

    def test_a_further_signal_while_qm_ends_leaves_the_status_of_the_first(self):
        """SIGTERM at qm's first look at the program's output, then a further signal at each
        system call of qm's main thread from there to its end: the first decides the status.
        A run traced first tells which calls those are."""
        trace = self.tmp / "trace"
        env = {"PATH": self.path, "GOT": str(self.tmp / "got"), "READY": str(self.tmp / "ready")}

        def traced(*options: str, end_at_once: bool = False):
            result = self.run_traced(["strace", "-q", "-o", trace, *options],
                                     self.qm_argv("deploy"),
                                     env={**env, "END_AT_ONCE": "1" if end_at_once else None})
            return result, trace.read_text().splitlines()

        # The first poll after the program's start is the relay's first look.
        first, lines = traced("-e", "trace=clone,clone3,poll", end_at_once=True)
        self.assertEqual(first.status, 0, first.stderr)
        starts = [i for i, line in enumerate(lines) if re.match(r"clone3?\(.*CLONE_VFORK", line)]
        self.assertEqual(len(starts), 1, lines)
        first_look = sum(line.startswith("poll(") for line in lines[:starts[0]]) + 1
        first_signal = f"inject=poll:signal=SIGTERM:when={first_look}"

        result, lines = traced("-e", first_signal)
        self.assertQm(result, 143, b"", b"")
        taken = next(i for i, line in enumerate(lines) if line.startswith("--- SIGTERM "))
        counts: dict[str, int] = {}
        steps = []
        for i, line in enumerate(lines):
            call = re.match(r"([a-z0-9_]+)\(", line)
            if not call:
                continue
            name = call.group(1)
            counts[name] = counts.get(name, 0) + 1
            # A second injection into poll would take the first one's place, a futex call
            # comes only where a lock happens to be contended, and the end may come before
            # the main thread waits for it (pause).
            if i > taken and name not in ("poll", "futex", "pause", "exit_group",
                                          "restart_syscall"):
                steps.append((name, counts[name]))
        # The end was traced: the program stopped and waited for, at the least.
        self.assertGreaterEqual(len(steps), 2, lines[taken:])

        for name, nth in steps:
            for further in ("SIGINT", "SIGHUP"):
                with self.subTest(call=f"{name} #{nth}", further=further):
                    result, lines = traced(
                        "-e", f"trace=poll,{name}", "-e", first_signal,
                        "-e", f"inject={name}:signal={further}:when={nth}")
                    self.assertTrue(any(line.startswith(f"--- {further} ") for line in lines),
                                    f"the further signal never came: {lines}")
                    self.assertQm(result, 143, b"", b"")


class CancelEndingTest(FurtherSignalCase):
    """A Ctrl-C cancels: the program is killed and qm ends with 1, silently, once it has written
    what it still had queued for standard error, as every ending does. Standard error is a pipe
    of one page that nobody reads until the Ctrl-C comes, and read slowly after it, so that the
    end waits for it; a further signal at any system call of that end changes neither the
    status nor what is written."""

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        path = program_path(self.tmp)
        # Some forty pages: far more than the pipe holds, less than qm queues before it waits.
        self.lines = self.tmp / "lines"
        self.lines.write_text("".join(f"relayed line {i:04} {'x' * 60}\n" for i in range(600)))
        self.program_env = {"PATH": path,
                            "GOT": str(self.tmp / "got"), "READY": str(self.tmp / "ready"),
                            "LINES": str(self.lines)}
        # What qm writes of those lines when the program ends by itself.
        done = self.run_qm("deploy", env={**self.program_env, "END_AT_ONCE": "1"})
        self.assertEqual((done.status, done.stdout), (0, b""))
        self.relayed = done.stderr
        self.assertEqual(self.relayed.count(b"\n"), 600)

    def start(self) -> int:
        ready = self.tmp / "ready"
        ready.unlink(missing_ok=True)
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, os.sysconf("SC_PAGE_SIZE"))
        self.proc = subprocess.Popen(self.qm_argv("deploy"), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=write_end,
                                     env=self.env(self.program_env), cwd=self.work,
                                     start_new_session=True)
        os.close(write_end)
        self.addCleanup(lambda proc=self.proc: proc.poll() is None and proc.kill())
        self.err = os.fdopen(read_end, "rb", buffering=0)
        self.addCleanup(self.err.close)
        wait_until(ready.exists, "the deploy program", timeout=30)
        program = int(ready.read_text())
        self.addCleanup(lambda: ended(program) or os.kill(program, signal.SIGKILL))
        # Waiting for the program's output or a signal, with everything it wrote taken.
        wait_until(steady(self.proc.pid, "poll"), "qm to wait for the program", timeout=30)
        return self.proc.pid

    def first_event(self, pid: int) -> None:
        send_to_thread(pid, signal.SIGINT)
        # A page every 20 ms or so: the end waits for the reader throughout, which never
        # leaves it a second without progress (the ending's stall).
        self.written = b""

        def read() -> None:
            while piece := self.err.read(4096):
                self.written += piece
                time.sleep(0.02)
        self.reader = threading.Thread(target=read)
        self.reader.start()

    def is_first_event(self, line: str) -> bool:
        return line.startswith("--- SIGINT ")

    def finish(self, pid: int) -> int:
        status = self.proc.wait(timeout=60)
        self.reader.join(timeout=60)
        return status

    def test_a_further_signal_while_qm_ends_after_a_cancel(self):
        first = self.ending()
        self.assertEqual((first.status, self.written), (1, self.relayed))
        steps = self.steps(first)
        # The program killed and waited for, the signals given back, standard error waited for.
        self.assertGreaterEqual(len(steps), 3, first.trace[first.first:])
        for i, step in enumerate(steps):
            # Each step gets one of the signals in turn. The wait for standard error lies
            # between the ending's looks at whether it is a terminal (ioctl): each of those
            # gets all four.
            for sig in SIGNALS if step.name == "ioctl" else (SIGNALS[i % 4],):
                with self.subTest(step=str(step), further=sig.name):
                    run = self.ending_with(step, sig)
                    self.assertEqual((run.status, len(self.written)), (1, len(self.relayed)))
                    self.assertEqual(self.written, self.relayed)
