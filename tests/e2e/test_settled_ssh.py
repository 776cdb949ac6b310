"""`qm sbx ssh` ended by a SIGINT sent to it keeps its 130 however many signals come while it
ends: a further one is sent at each system call of the ending (further_signals.py)."""

from __future__ import annotations

import signal
import unittest

from further_signals import TerminalCase, send_to_thread, steady
from qmtest import wait_until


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


if __name__ == "__main__":
    unittest.main()
