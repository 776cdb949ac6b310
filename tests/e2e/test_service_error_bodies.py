"""List commands of the platform and of the artifact storage refused with a huge error body.

A body without a length is read up to 128 MiB for its JSON "message"; past that only its
start is shown, with the count of what was read. The body is held once: qm's peak memory (the
child's own maximum resident size, from the kernel) stays near the body it keeps, not twice
it, as for the Docker Engine's bodies (test_docker_error_bodies). These are bounds on memory,
not on time.
"""

from __future__ import annotations

import os
import re
import subprocess
import unittest

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, SANITIZED, QmTestCase

MIB = 1 << 20
SHOWN = 64 << 10  # what of an error body a message shows


class ServiceErrorBodyTest(QmTestCase):
    def setUp(self):
        super().setUp()
        self.use_pat()

    def assert_peak_bounded(self, peak: int) -> None:
        # The sanitizers' shadow memory (and AddressSanitizer's quarantine) add their own
        # hundreds of megabytes: the bound holds for the plain build, where a sanitized run has
        # no figure to check.
        if SANITIZED:
            return
        self.assertLess(peak, 200 * 1000 * 1000, f"peak {peak} bytes")

    def run_measured(self, *args: str) -> tuple[int, str, int]:
        """Runs qm to its end: exit status, standard error, and peak memory in bytes."""
        out, err = self.tmp / "out", self.tmp / "err"
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(self.qm_argv(*args), stdin=subprocess.DEVNULL, stdout=o,
                                    stderr=e, env=self.env(), cwd=str(self.work))
            # The child's own usage, not that of every child this test process has waited for.
            _, status, usage = os.wait4(proc.pid, 0)
        return os.waitstatus_to_exitcode(status), err.read_bytes().decode(), usage.ru_maxrss * 1024

    def test_body_without_a_length_past_the_limit_is_held_once(self):
        piece = b"trouble " * (MIB // 8)
        pieces = [piece] * 130  # past 128 MiB, chunked: no length declared
        platform = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}"
        cases = [
            (("secrets", "ls"), f"{platform}/secrets",
             "Error: failed to fetch secrets (HTTP 500 Internal Server Error)\n"),
            (("ssh-keys", "ls"), "/platform/v1/users/me/ssh-keys",
             "Error: platform server error (500) on ssh-keys request\n"),
            (("fs", "ls"), f"{platform}/file-systems", None),
            (("git", "ls"), f"/project/{DEFAULT_PROJECT}/repos", None),
        ]
        for argv, path, message in cases:
            with self.subTest(" ".join(argv)):
                self.fake.clear_scripts()
                self.fake.script("GET", path, status=500, chunks=pieces, framing="chunked")
                status, err, peak = self.run_measured(*argv)
                self.assertEqual(status, 1, err[:300])
                if message is not None:
                    self.assertEqual(err, message)
                else:
                    # The start that is shown, and the count of what was read of the rest.
                    start = "Error: Server error: 500 Internal Server Error - trouble trouble "
                    self.assertTrue(err.startswith(start), err[:300])
                    counted = re.search(r" \u2026 \(more than (\d+) more bytes\)\n$", err)
                    self.assertIsNotNone(counted, err[-300:])
                    self.assertGreaterEqual(int(counted.group(1)), 128 * MIB - SHOWN)
                self.assert_peak_bounded(peak)

if __name__ == "__main__":
    unittest.main()
