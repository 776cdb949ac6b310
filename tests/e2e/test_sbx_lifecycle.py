"""qm sbx create, suspend, resume, terminate and name against the fake control plane."""

from __future__ import annotations

import fcntl
import itertools
import os
import pty
import re
import struct
import subprocess
import termios
import threading
import time
import unittest

from qmtest import QmTestCase, Reply, read_terminal_to_end

BOX = "/v1/namespaces/default/sandboxes"


def SPINNER(message: str) -> re.Pattern[str]:
    """A spinner line: one of the turning frames, a blank and the message."""
    return re.compile("[\u280b\u2819\u2839\u2838\u283c\u2834\u2826\u2827\u2807] " + re.escape(message))


class SandboxTestCase(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def gets(self, ident: str) -> list:
        return self.fake.requests_to("GET", f"{BOX}/{ident}")

    def wait_for_request(self, method: str, path: str, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while not self.fake.requests_to(method, path):
            if time.monotonic() > deadline:
                self.fail(f"no {method} {path} within {timeout}s")
            time.sleep(0.02)


class CreateTest(SandboxTestCase):
    def test_waits_through_statuses_and_prints_the_id(self):
        self.fake.sandboxes.script_create("pending", "starting", "running", sandbox_id="sbx1")
        result = self.run_qm("sbx", "create")
        self.assertQm(result, 0, "sbx1\n", "")
        create = self.fake.last("POST", BOX)
        self.assertEqual(create.json(), {"resources": {"cpus": 1.0, "memory_mb": 1024}})
        self.assertEqual(create.header("Content-Type"), "application/json")
        self.assertEqual(create.bearer, "pat-test-0123456789abcdef")
        self.assertEqual(len(self.gets("sbx1")), 2)

    def test_cpus_that_are_no_number_create_nothing(self):
        # NaN and infinity would be sent as null; "1e999" reads as infinity. Both commands
        # refuse them before any request, as they refuse such a --timeout.
        for command in (("sbx", "create"), ("sbx", "run", "--", "echo")):
            for value in ("nan", "inf", "-inf", "1e999"):
                with self.subTest(command=command, value=value):
                    where = 2  # after "sbx create" or "sbx run"
                    argv = [*command[:where], f"--cpus={value}", *command[where:]]
                    self.assertQm(self.run_qm(*argv), 1, "",
                                  "Error: --cpus must be a finite number of CPUs\n")
        self.assertEqual(self.fake.requests_to("POST"), [])
        self.assertQm(self.run_qm("sbx", "create", "--cpus=0.5", "--no-wait"), 0)
        self.assertEqual(self.fake.last("POST", BOX).json()["resources"]["cpus"], 0.5)

    def test_a_negative_value_is_shown_how_to_pass(self):
        # After "--" the value would be the sandbox's NAME; joined with "=" it reaches the option.
        result = self.run_qm("sbx", "create", "--memory", "-1")
        self.assertEqual(result.status, 2)
        self.assertIn("  tip: to pass '-1' as a value, use '--memory=-1'\n", result.err)
        self.assertNotIn("'-- -1'", result.err)
        result = self.run_qm("sbx", "create", "--memory=-1", "--no-wait")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.fake.last("POST", BOX).json()["resources"]["memory_mb"], -1)

    def test_deadline_passes_on_the_injected_clock(self):
        self.fake.sandboxes.script_create("pending", sandbox_id="slow1")
        # Refused polls are retried until the deadline as well.
        self.fake.script("GET", f"{BOX}/slow1", status=503, body="busy", times=3)
        started = time.monotonic()
        result = self.run_qm("sbx", "create")
        self.assertQm(result, 1, "", "Error: Sandbox slow1 did not reach 'running' within 120s\n")
        self.assertLess(time.monotonic() - started, 60)
        polls = len(self.gets("slow1"))
        self.assertTrue(115 <= polls <= 122, polls)

    def test_huge_declared_error_body_is_not_read_past_its_start(self):
        # 1 GiB declared, but only its first 128 KiB ever sent: qm must not wait for more.
        gate = threading.Event()
        self.addCleanup(gate.set)

        def pieces():
            yield b"a" * 131072
            gate.wait(30)

        self.fake.script("POST", BOX, status=400, chunks=pieces(), framing="close",
                         headers=[("Content-Length", str(1 << 30))])
        self.assertQm(self.run_qm("sbx", "create", timeout=20), 1, "",
                      "Error: failed to create sandbox (HTTP 400 Bad Request): "
                      + "a" * 65536 + f" \u2026 ({(1 << 30) - 65536} more bytes)\n")

    def test_endless_reply_stops_at_the_limit(self):
        self.fake.script("POST", BOX, content_type="application/json",
                         chunks=itertools.repeat(b" " * 65536))
        # 128 MiB through the fake: minutes, not seconds, for a sanitized qm on a busy machine.
        result = self.run_qm("sbx", "create", timeout=300)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.stdout, b"")
        self.assertIn("response body is larger than the limit of 128 MiB", result.err)

    def test_terminal_shows_spinner_then_the_guide(self):
        self.fake.sandboxes.script_create("pending", "running", sandbox_id="sbx9", name="web")
        gate = threading.Event()
        self.fake.hold("GET", f"{BOX}/sbx9", gate)
        session = self.qm_tmux("sbx", "create", "web", width=160)
        session.wait_for(SPINNER("Waiting for sandbox to start..."))
        gate.set()
        self.assertEqual(session.wait_exit(), 0)
        screen = session.capture(history=True)
        self.assertNotIn("Waiting for sandbox", screen)
        self.assertIn("Sandbox web is ready.\nID: sbx9\n\nGet started:\n  qm sbx ssh web\n"
                      "  qm sbx exec web -- bash -c \"echo Hello, World!\"\n\nDid you know that you can ",
                      screen)
        self.assertNotIn("qm sbx name", screen)
        self.assertIn("Docs: ", screen)

    def test_spinner_only_where_standard_output_is_a_terminal_too(self):
        """All that qm writes to the terminal, read to its end, holds a spinner's first frame
        however soon its wait was over: it is there when standard output is the terminal as
        well, and never when only standard error is."""
        for stdout_terminal in (True, False):
            with self.subTest(stdout_terminal=stdout_terminal):
                self.fake.sandboxes.script_create("pending", "running", sandbox_id="sbx8")
                master, slave = pty.openpty()
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))
                out = self.tmp / "out.txt"
                with open(out, "wb") as file:
                    proc = subprocess.Popen(
                        self.qm_argv("sbx", "create"), stdin=slave,
                        stdout=slave if stdout_terminal else file, stderr=slave,
                        env=self.env({"TERM": "xterm"}), cwd=self.work, start_new_session=True,
                        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
                self.addCleanup(lambda proc=proc: proc.poll() is None and proc.kill())
                os.close(slave)
                screen = read_terminal_to_end(master)
                os.close(master)
                self.assertEqual(proc.wait(timeout=60), 0, screen)
                text = screen.decode(errors="replace")
                self.assertEqual(bool(SPINNER("Waiting for sandbox to start...").search(text)),
                                 stdout_terminal, text)
                if not stdout_terminal:
                    self.assertNotIn("Waiting", text)
                    self.assertEqual(out.read_text(), "sbx8\n")

    def test_spinner_is_not_drawn_into_a_redirected_standard_error(self):
        self.fake.sandboxes.script_create("pending", "running", sandbox_id="sbx7")
        err = self.tmp / "err.txt"
        session = self.tmux(["sh", "-c", '"$0" sbx create 2> "$1"', *self.qm_argv(), str(err)])
        self.assertEqual(session.wait_exit(), 0)
        text = err.read_text()
        self.assertTrue(text.startswith("Sandbox sbx7 is ready.\n\nGet started:\n"), text)
        self.assertNotIn("Waiting", text)
        self.assertNotIn("\x1b", text)


class SuspendResumeTest(SandboxTestCase):
    def test_suspend_in_a_terminal(self):
        self.fake.sandboxes.add("sbx1", name="web")
        gate = threading.Event()
        self.fake.hold("GET", f"{BOX}/web", gate)
        session = self.qm_tmux("sbx", "suspend", "web")
        screen = session.wait_for(SPINNER("Waiting for sandbox to suspend..."))
        self.assertIn("Suspending sandbox web...\n", screen)
        gate.set()
        self.assertEqual(session.wait_exit(), 0)
        screen = session.capture()
        self.assertIn("Suspending sandbox web...\nSandbox web suspended.\n", screen)
        self.assertNotIn("Waiting", screen)


class TerminateTest(SandboxTestCase):
    def test_terminal_sentences(self):
        self.fake.sandboxes.add("a")
        self.fake.sandboxes.add("b")
        session = self.qm_tmux("sbx", "terminate", "a", "b")
        self.assertEqual(session.wait_exit(), 0)
        self.assertIn("Terminated sandbox a\nTerminated sandbox b\n", session.capture())


class NameTest(SandboxTestCase):
    def test_terminal_hints_use_the_new_name(self):
        self.fake.sandboxes.add("sbx1")
        session = self.qm_tmux("sbx", "name", "sbx1", "web", width=120)
        self.assertEqual(session.wait_exit(), 0)
        self.assertIn(
            "Sandbox sbx1 is now named web.\n\n"
            "Since your sandbox has a name, you can access it with commands like:\n"
            "  qm sbx ssh web\n"
            "  qm sbx exec web -- bash -c \"echo Hello, World!\"\n"
            "  qm sbx cp ./myfile.py web:/tmp/myfile.py\n"
            "  qm sbx suspend web\n", session.capture())


if __name__ == "__main__":
    unittest.main()
