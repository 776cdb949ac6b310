"""A Ctrl-C typed at a question of `qm init` ends it with 1 however many signals come while it
ends: a further one is sent at each system call of the ending (further_signals.py)."""

from __future__ import annotations

import re
import unittest

from further_signals import TerminalCase, steady
from qmtest import wait_until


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
