"""A further signal at each system call of qm's ending, once a first signal or a cancel has
settled how it ends.

strace attaches to qm's main thread while it waits in a steady state (a poll, an event loop, a
prompt's read), so that the calls it counts are those from then on: the first event (a signal
sent to that thread, a key typed) and the ending it starts. A run without a further signal
tells which calls the ending makes; each later run has strace send the further signal at one of
them, by its name and count, and checks that it came. `SettledEndingCase` runs that sweep for
a status that must stand, `TerminalCase` with qm in a tmux pane."""

from __future__ import annotations

import ctypes
import os
import platform
import re
import signal
import subprocess
from pathlib import Path
from typing import Callable, NamedTuple

from qmtest import STTY_WRAP, QmTestCase, wait_until

# tgkill, so that a signal goes to the thread that strace follows.
_TGKILL = {"x86_64": 234, "aarch64": 131}

# The calls that a step never is: those whose count depends on the moment (a lock met
# contended, a wait woken early, an event loop's turns, a peer's data in or not yet), and the
# last, after which nothing can end the process otherwise.
_UNSTEADY = {"poll", "ppoll", "futex", "pause", "exit_group", "restart_syscall", "epoll_wait",
             "epoll_pwait", "epoll_pwait2", "nanosleep", "clock_nanosleep", "sched_yield",
             "recvfrom", "recvmsg"}

# System call numbers where the main thread waits (/proc/PID/syscall's first field).
WAIT_CALLS = {
    "poll": {"x86_64": (7, 271), "aarch64": (73,)},
    "epoll": {"x86_64": (232, 281, 441), "aarch64": (22, 441)},
    "read": {"x86_64": (0,), "aarch64": (63,)},
}


def send_to_thread(pid: int, sig: int) -> None:
    """`sig` to the main thread of process `pid`."""
    number = _TGKILL.get(platform.machine())
    if number is None:
        raise OSError(f"no tgkill number known for {platform.machine()}")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(number, pid, pid, sig) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


def waits_in(pid: int, kind: str) -> bool:
    """Whether the main thread of `pid` waits in one of the calls of `kind`."""
    try:
        call = Path(f"/proc/{pid}/syscall").read_text().split()[0]
    except (OSError, IndexError):
        return False
    numbers = WAIT_CALLS[kind].get(platform.machine(), ())
    return call.isdigit() and int(call) in numbers


def steady(pid: int, kind: str, looks: int = 10) -> Callable[[], bool]:
    """A predicate for wait_until: the main thread was found waiting in `kind` this many looks
    in a row, which rules out a call it merely passes through."""
    seen = [0]

    def check() -> bool:
        seen[0] = seen[0] + 1 if waits_in(pid, kind) else 0
        return seen[0] >= looks
    return check


def tracer_of(pid: int) -> int:
    try:
        status = Path(f"/proc/{pid}/task/{pid}/status").read_text()
    except OSError:
        return 0
    found = re.search(r"^TracerPid:\s+(\d+)", status, re.M)
    return int(found.group(1)) if found else 0


class Step(NamedTuple):
    name: str
    nth: int  # the count strace's `when` takes: calls of that name since it attached

    def __str__(self) -> str:
        return f"{self.name} #{self.nth}"


class Ending(NamedTuple):
    status: int
    trace: list[str]
    first: int | None  # the index in `trace` of the line that shows the first event


class FurtherSignalCase(QmTestCase):
    """Subclasses give `start` (qm started and steady; its pid), `first_event` (the signal or
    key that settles the ending), `is_first_event` (the trace line that shows it), and
    `finish` (waits for qm's end; its status)."""

    def start(self) -> int:
        raise NotImplementedError

    def first_event(self, pid: int) -> None:
        raise NotImplementedError

    def is_first_event(self, line: str) -> bool:
        raise NotImplementedError

    def finish(self, pid: int) -> int:
        raise NotImplementedError

    def env(self, overrides=None):
        environment = super().env(overrides)
        if "ASAN_OPTIONS" in environment:
            # LeakSanitizer cannot stop the threads of a traced process to look for leaks.
            environment["ASAN_OPTIONS"] += ":detect_leaks=0"
        return environment

    def ending(self, *strace_options: str) -> Ending:
        """One run: qm started, strace attached to its main thread, the first event, the end.
        Now and then strace starts to trace the thread only after the call that takes the first
        event up, whatever it said: that run shows nothing and is made again, a few times at
        most."""
        for _ in range(3):
            run = self.traced_run(*strace_options)
            if run.first is not None:
                return run
        self.fail(f"the first event does not show: {run.trace}")

    def traced_run(self, *strace_options: str) -> Ending:
        pid = self.start()
        trace = self.tmp / "trace"
        trace.unlink(missing_ok=True)
        said = self.tmp / "strace-said"
        with open(said, "wb") as said_file:
            tracer = subprocess.Popen(["strace", "-o", str(trace), *strace_options,
                                       "-p", str(pid)], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=said_file)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        # It says so once it has stopped the thread, which then takes up no event of ours
        # untraced (the thread shows it as traced a moment earlier).
        wait_until(lambda: tracer.poll() is not None or
                   (tracer_of(pid) == tracer.pid and
                    f"Process {pid} attached" in said.read_text(errors="replace")),
                   "strace to attach", timeout=30)
        if tracer.poll() is not None:
            self.fail(f"strace did not attach: {said.read_text(errors='replace')}")
        self.first_event(pid)
        status = self.finish(pid)
        tracer.wait(timeout=60)
        lines = trace.read_text().splitlines()
        first = next((i for i, line in enumerate(lines) if self.is_first_event(line)), None)
        return Ending(status, lines, first)

    def steps(self, ending: Ending) -> list[Step]:
        """The calls of the ending after the first event, each a step to send a signal at."""
        counts: dict[str, int] = {}
        steps = []
        for i, line in enumerate(ending.trace):
            call = re.match(r"([a-z0-9_]+)\(", line)
            if not call:
                continue
            name = call.group(1)
            counts[name] = counts.get(name, 0) + 1
            if i > ending.first and name not in _UNSTEADY:
                steps.append(Step(name, counts[name]))
        return steps

    def ending_with(self, step: Step, sig: signal.Signals) -> Ending:
        """A run with `sig` sent at `step`; fails unless it came there, after the first event."""
        run = self.ending("-e", f"inject={step.name}:signal={sig.name}:when={step.nth}")
        taken = next((i for i, line in enumerate(run.trace)
                      if line.startswith(f"--- {sig.name} ") and i > run.first), None)
        self.assertIsNotNone(taken, f"the further signal never came: {run.trace[run.first:]}")
        return run


# The further signals, in turn.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


class SettledEndingCase(FurtherSignalCase):
    def check_every_step(self, status: int, check=lambda: None) -> None:
        """The ending without a further signal, then one at each of its calls, each signal in
        turn: the status stays `status`, and `check` holds after each run."""
        first = self.ending()
        self.assertEqual(first.status, status)
        check()
        steps = self.steps(first)
        self.assertGreaterEqual(len(steps), 3, first.trace[first.first:])
        for i, step in enumerate(steps):
            sig = SIGNALS[i % len(SIGNALS)]
            with self.subTest(step=str(step), further=sig.name):
                run = self.ending_with(step, sig)
                self.assertEqual(run.status, status)
                check()


class TerminalCase(SettledEndingCase):
    """qm in a tmux pane, behind a shell that notes its pid (STTY_WRAP)."""

    def pane(self, argv: list[str], env=None):
        self.dir = self.tmp / f"pane{getattr(self, 'panes', 0)}"
        self.panes = getattr(self, "panes", 0) + 1
        self.dir.mkdir()
        pane = self.tmux(["sh", "-c", STTY_WRAP, "sh", *argv], env={"D": str(self.dir), **(env or {})})
        return pane

    def pid(self) -> int:
        return int(wait_until(lambda: (self.dir / "pid").read_text().strip(), "qm's pid"))

    def finish(self, pid: int) -> int:
        status = self.current.wait_exit(timeout=60)
        self.current.close()
        return status
