"""What the tests of the memory that a reply can make qm take share: replies of a given size,
and a run of qm measured under an address-space limit."""

from __future__ import annotations

import os
import resource
import subprocess

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, SANITIZED, QmTestCase

MIB = 1 << 20
NS = "/v1/namespaces/default"
PLATFORM = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}"


def list_reply(key: str, item: bytes, size: int) -> bytes:
    """{"KEY":[ITEM,ITEM,...]} of about `size` bytes."""
    count = size // (len(item) + 1)
    return b'{"%s":[' % key.encode() + b",".join([item] * count) + b"]}"


class MeasuredQmTestCase(QmTestCase):
    def setUp(self):
        super().setUp()
        self.use_pat()

    def run_measured(self, *args: str, address_space: int,
                     stdin: int | None = subprocess.DEVNULL) -> tuple[int, str, int]:
        """Runs qm under an address-space limit: exit status, standard error, peak bytes."""
        def limit() -> None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        out, err = self.tmp / "out", self.tmp / "err"
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(self.qm_argv(*args), stdin=stdin, stdout=o, stderr=e,
                                    env=self.env(), cwd=str(self.work),
                                    preexec_fn=None if SANITIZED else limit)
            # The child's own usage, not that of every child this test process has waited for.
            _, status, usage = os.wait4(proc.pid, 0)
        return os.waitstatus_to_exitcode(status), err.read_bytes().decode(), usage.ru_maxrss * 1024
