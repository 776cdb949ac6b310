"""Commands that take a signal or a cancel as their own way to stop keep the status it gave
them however many signals come while they end: `qm sbx tunnel` stopped by Ctrl-C (0),
`qm sbx ssh` ended by a SIGINT sent to it (130), a Ctrl-C typed at a question of `qm init`
(1). A further signal is sent at each system call of the ending (further_signals.py)."""

from __future__ import annotations

import re
import signal
import socket
import subprocess
import unittest

from further_signals import FurtherSignalCase, send_to_thread, steady
from qmtest import STTY_WRAP, wait_until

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


class TunnelCtrlCTest(SettledEndingCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")

    def start(self) -> int:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(
            self.qm_argv("sbx", "tunnel", "web", "8000", "-l", str(self.port)), env=self.env(),
            cwd=self.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda proc=self.proc: proc.poll() is None and proc.kill())
        self.assertTrue(self.proc.stderr.readline().startswith(b"Listening on 127.0.0.1:"))
        wait_until(steady(self.proc.pid, "epoll"), "qm to wait for connections", timeout=30)
        return self.proc.pid

    first_signal = signal.SIGINT

    def first_event(self, pid: int) -> None:
        send_to_thread(pid, self.first_signal)

    def is_first_event(self, line: str) -> bool:
        # The tunnel listens for every ending signal: from its delivery on, the first decides.
        return line.startswith(f"--- {self.first_signal.name} ")

    def finish(self, pid: int) -> int:
        out, self.err = self.proc.communicate(timeout=60)
        self.assertEqual(out, b"")
        return self.proc.returncode

    def test_a_further_signal_after_ctrl_c(self):
        def said_it_stops():
            self.assertEqual(self.err, f"Stopping tunnel listener on 127.0.0.1:{self.port}.\n"
                             .encode())
        self.check_every_step(0, said_it_stops)

    def test_a_further_signal_after_sigterm(self):
        self.first_signal = signal.SIGTERM

        def said_nothing():
            self.assertEqual(self.err, b"")
        self.check_every_step(128 + signal.SIGTERM, said_nothing)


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


class SshSignalTest(TerminalCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")

    def start(self) -> int:
        self.current = self.pane(self.qm_argv("sbx", "ssh", "web", "--shell", "/bin/sh"),
                                 env={"PS1": "$ "})
        self.current.wait_for("$ ")
        pid = self.pid()
        wait_until(steady(pid, "epoll"), "qm to wait on the session", timeout=30)
        return pid

    def first_event(self, pid: int) -> None:
        send_to_thread(pid, signal.SIGINT)

    def is_first_event(self, line: str) -> bool:
        return line.startswith("--- SIGINT ")

    def test_a_further_signal_after_the_interrupt(self):
        self.check_every_step(130)


class InitCancelTest(TerminalCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat(organization=None, project=None)

    def start(self) -> int:
        self.current = self.pane(self.qm_argv("init"))
        self.current.wait_for("Is this correct?")
        pid = self.pid()
        wait_until(steady(pid, "read"), "qm to wait for a key", timeout=30)
        return pid

    def first_event(self, pid: int) -> None:
        self.current.send_keys("C-c")

    def is_first_event(self, line: str) -> bool:
        return re.match(r'read\(0, "\\3", 1\)\s+= 1$', line) is not None

    def test_a_further_signal_after_ctrl_c_at_the_question(self):
        self.check_every_step(1)


if __name__ == "__main__":
    unittest.main()
