"""Interrupting qm while it holds something to undo: a half-written download, a one-shot
sandbox. The signal reaches the qm process while the fake stalls a reply."""

from __future__ import annotations

import os
import signal
import subprocess
import threading
import time

from qmtest import QmTestCase, sse

BOX = "/v1/namespaces/default/sandboxes"
SIGNALS = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)]


class InterruptCase(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def start_qm(self, *args: str) -> subprocess.Popen:
        proc = subprocess.Popen(self.qm_argv(*args), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(), cwd=str(self.work))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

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
