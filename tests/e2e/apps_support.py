"""What the tests of qm new, qm deploy, qm ls and qm build-images share: text results and the watching of
processes that a test traces or signals."""

from __future__ import annotations

import os
import re
import resource
import signal
import subprocess
from pathlib import Path
from typing import NamedTuple

from qmtest import QmTestCase


class Text(NamedTuple):
    status: int
    stdout: str
    stderr: str


class TextQmTestCase(QmTestCase):
    def qm(self, *args, **kw) -> Text:
        r = self.run_qm(*args, **kw)
        return Text(r.status, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace"))


FAKE_BIN = Path(__file__).resolve().parent.parent / "fake" / "bin"


def children_of(pid: int) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def end_traced(proc: subprocess.Popen) -> None:
    """Ends a tracer left running by a failed test, with what it traces, and waits for it."""
    if proc.poll() is None:
        for child in children_of(proc.pid):
            kill_if_running(child)
        proc.communicate(timeout=60)


def ended(pid: int) -> bool:
    """Whether process `pid` has ended: gone, or a zombie left to its new parent."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat.rsplit(")", 1)[1].split()[0] == "Z"


def allow_core_files() -> None:
    """A preexec_fn: core files allowed (written to the current folder on these machines)."""
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def ending_in_trace(line: str, pid: int) -> int | None:
    """How process `pid` ended, from a line of `strace -q` (which says so of a signal only when
    it traces that signal): its exit status, or minus the signal that killed it; None for any
    other line. strace's own status can say less: it may fail to let a dying thread go on
    (PTRACE_LISTEN gives EIO) and end with 1."""
    ended = re.match(rf"{pid} +\+\+\+ (?:exited with (\d+)|killed by (SIG\w+)).* \+\+\+$", line)
    if not ended:
        return None
    status, name = ended.groups()
    return int(status) if status is not None else -getattr(signal, name)


def kill_if_running(pid: int, signal_number: int = signal.SIGKILL) -> None:
    try:
        os.kill(pid, signal_number)
    except ProcessLookupError:
        pass
