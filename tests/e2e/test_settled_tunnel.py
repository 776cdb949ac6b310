"""`qm sbx tunnel` keeps the status its first ending signal gave it, Ctrl-C's 0 (with its
stopping line) or SIGTERM's 143, however many signals come while it ends: a further one is sent
at each system call of the ending (further_signals.py)."""

from __future__ import annotations

import signal
import socket
import subprocess
import unittest

from further_signals import SettledEndingCase, send_to_thread, steady
from qmtest import wait_until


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


if __name__ == "__main__":
    unittest.main()
