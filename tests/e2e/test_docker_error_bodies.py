"""qm build-images against a fake Docker Engine that refuses the build with a huge body.

The engine's words are read from its JSON "message" when the body is read whole (up to
128 MiB), else the start of the body is shown with the count of the rest. The body is held
once: qm's peak memory (the child's own maximum resident size, from the kernel) stays near the
body it keeps, not twice it. These are bounds on memory, not on time.
"""

from __future__ import annotations

import os
import re
import subprocess
import unittest
from pathlib import Path

from qmtest import SANITIZED, QmTestCase

MIB = 1 << 20
SHOWN = 64 << 10  # what of an error body a message shows

APP = """
from quillmarsh import Image

api = Image('api', '1.0', 'python:3.11-slim').run('apt-get update')
"""


class DockerErrorBodyTest(QmTestCase):
    def assert_peak_bounded(self, peak: int) -> None:
        # The sanitizers' shadow memory (and AddressSanitizer's quarantine) add their own
        # hundreds of megabytes: the bound holds for the plain build, where a sanitized run has
        # no figure to check.
        if SANITIZED:
            return
        self.assertLess(peak, 200 * 1000 * 1000, f"peak {peak} bytes")

    start_fake = False

    def setUp(self):
        super().setUp()
        (self.work / "app.py").write_text(APP)

    def start_engine(self, scenario: str, size_mib: int) -> Path:
        sock = self.tmp / f"{scenario}.sock"
        line = self.start_fake_engine("--socket", str(sock), "--scenario", scenario,
                                      "--size-mib", str(size_mib))
        self.assertTrue(line.startswith("listening on "), "the fake Docker Engine did not start")
        return sock

    def build(self, sock: Path) -> tuple[int, str, int]:
        """Runs the build to its end: exit status, standard error, and peak memory in bytes."""
        out, err = self.tmp / "out", self.tmp / "err"
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(
                self.qm_argv("build-images", "app.py"), stdin=subprocess.DEVNULL, stdout=o,
                stderr=e, env=self.env({"DOCKER_HOST": f"unix://{sock}"}), cwd=str(self.work))
            # The child's own usage, not that of every child this test process has waited for.
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
        return proc.returncode, err.read_bytes().decode(), usage.ru_maxrss * 1024

    def assertShown(self, part: str, err: str) -> None:
        # The error holds 64 KiB of body text: a failure shows its two ends only.
        self.assertTrue(part in err,
                        f"{part[:80]!r}…{part[-80:]!r} not in {err[:200]!r}…{err[-200:]!r}")

    def test_huge_json_body_is_held_once_for_its_message(self):
        size_mib = 120
        sock = self.start_engine("huge-json-500", size_mib)
        status, err, peak = self.build(sock)
        message = size_mib * MIB - len('{"message": ""}')
        self.assertEqual(status, 1, err)
        self.assertShown("Docker responded with status code 500: " + "m" * SHOWN +
                         f" \u2026 ({message - SHOWN} more bytes)\n", err)
        self.assert_peak_bounded(peak)

    def test_body_declared_over_the_limit_is_counted_exactly_unread(self):
        sock = self.start_engine("huge-500", 300)
        status, err, peak = self.build(sock)
        self.assertEqual(status, 1, err)
        self.assertShown("Docker responded with status code 500: engine trouble engine", err)
        self.assertShown(f" \u2026 ({300 * MIB - SHOWN} more bytes)\n", err)
        self.assert_peak_bounded(peak)

    def test_body_without_a_length_is_counted_up_to_the_limit(self):
        sock = self.start_engine("huge-chunked-500", 300)
        status, err, peak = self.build(sock)
        self.assertEqual(status, 1, err)
        self.assertShown("Docker responded with status code 500: engine trouble engine", err)
        counted = re.search(r" \u2026 \(more than (\d+) more bytes\)", err)
        self.assertIsNotNone(counted, err[-300:])
        self.assertGreaterEqual(int(counted.group(1)), 128 * MIB - SHOWN)
        self.assert_peak_bounded(peak)

    def test_a_line_of_tiny_or_deep_values_stays_within_its_bound(self):
        # One build-stream line of 15 MiB whose values would take many times its size: they
        # are charged as a reply's are (16 times the text and 16 MiB at most), so the line is
        # refused within a bounded multiple of its size.
        for scenario, why in (("nested-line", "recursion limit exceeded"),
                              ("wide-line", "values would take more than ")):
            with self.subTest(scenario):
                sock = self.start_engine(scenario, 15)
                status, err, peak = self.build(sock)
                self.assertEqual(status, 1, err[-300:])
                self.assertIn("Error: Build error: failed to decode a Docker stream message: "
                              + why, err)
                self.assertIn(': {"stream":"x","aux":', err)
                self.assertNotIn("out of memory", err)
                if not SANITIZED:
                    self.assertLess(peak, 20 * 15 * MIB + 64 * MIB, f"peak {peak} bytes")


if __name__ == "__main__":
    unittest.main()
