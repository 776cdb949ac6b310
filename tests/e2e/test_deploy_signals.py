"""Which signal the deploy program gets when qm is sent one, and how long it is given: SIGTERM
and SIGHUP as themselves, SIGQUIT as SIGTERM, Ctrl-C as SIGKILL; a program that outlasts its
signal is killed once a further one comes, and qm ends with the status of the first."""

from __future__ import annotations

import os
import platform
import re
import signal
import subprocess
import time
from pathlib import Path

from qmtest import QmTestCase, wait_until

# Says which signals reached it, one a line; with OUTLAST set it takes them and goes on, with
# END_AT_ONCE set it ends as it starts.
PROGRAM = """#!/bin/sh
[ -z "$END_AT_ONCE" ] || exit 0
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


def ended(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat.rsplit(")", 1)[1].split()[0] == "Z"


class DeploySignalsTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        (bin_dir / "quillmarsh-deploy").write_text(PROGRAM)
        (bin_dir / "quillmarsh-deploy").chmod(0o755)
        self.path = f"{bin_dir}{os.pathsep}{os.environ['PATH']}"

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

    def test_a_ctrl_c_as_the_program_starts_cancels_it_as_a_later_one_does(self):
        """A Ctrl-C that comes as the program starts, before qm has looked at its output once,
        kills it and ends with 1, as a later one does. strace sends it to qm's main thread as
        the start returns: at the first rt_sigprocmask after the clone that made the program,
        which gives back the signals that the start held. A run traced first tells which
        rt_sigprocmask of the main thread that is (strace traces no other thread here)."""
        trace = self.tmp / "trace"
        tracer = ["strace", "-q", "-o", trace, "-e", "trace=clone,clone3,rt_sigprocmask",
                  "-e", "signal=SIGINT"]

        def the_start(lines: list[str]) -> tuple[int, int]:
            """The program's id and the index in `lines` of the call after its start."""
            starts = [i for i, line in enumerate(lines)
                      if re.match(r"clone3?\(.*CLONE_VFORK", line)]
            self.assertEqual(len(starts), 1, lines)
            after = next((i for i in range(starts[0] + 1, len(lines))
                          if lines[i].startswith("rt_sigprocmask(")), None)
            self.assertIsNotNone(after, lines)
            return int(lines[starts[0]].rsplit("=", 1)[1]), after

        env = {"PATH": self.path, "GOT": str(self.tmp / "got"), "READY": str(self.tmp / "ready")}
        first = self.run_traced(tracer, self.qm_argv("deploy"), env={**env, "END_AT_ONCE": "1"})
        self.assertQm(first, 0, b"", b"")
        lines = trace.read_text().splitlines()
        _, after = the_start(lines)
        nth = sum(line.startswith("rt_sigprocmask(") for line in lines[:after + 1])

        result = self.run_traced(
            [*tracer, "-e", f"inject=rt_sigprocmask:signal=SIGINT:when={nth}"],
            self.qm_argv("deploy"), env=env)
        lines = trace.read_text().splitlines()
        program, after = the_start(lines)
        self.addCleanup(lambda: ended(program) or os.kill(program, signal.SIGKILL))
        self.assertTrue(lines[after + 1:] and lines[after + 1].startswith("--- SIGINT "),
                        f"the signal did not come as the program started: {lines}")
        self.assertQm(result, 1, b"", b"")
        wait_until(lambda: ended(program), "the end of the deploy program")
        # Killed: it had no say.
        self.assertFalse((self.tmp / "got").exists())
