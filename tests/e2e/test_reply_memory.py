"""Memory that a reply or a local file can make qm take.

A reply read whole may be up to 128 MiB. Decoding it takes memory within a bounded multiple of
its size, whatever its shape: a reply of tiny objects, each of which becomes a value or a
record many times its text, is refused once its values would pass that bound, rather than
taking gigabytes. Peaks are the child's own maximum resident size from wait4(2), compared with
generous bounds; an address-space limit keeps a regression from taking the machine's memory.

Local files read whole (an env file, a public key) have a stated size limit, and an allocation
that fails anywhere ends the command with "Error: out of memory" and status 1, not an abort.
"""

from __future__ import annotations

import os
import resource
import subprocess
import unittest

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, QmTestCase

MIB = 1 << 20
NS = "/v1/namespaces/default"
PLATFORM = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}"
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ


def list_reply(key: str, item: bytes, size: int) -> bytes:
    """{"KEY":[ITEM,ITEM,...]} of about `size` bytes."""
    count = size // (len(item) + 1)
    return b'{"%s":[' % key.encode() + b",".join([item] * count) + b"]}"


class ReplyMemoryTest(QmTestCase):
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

    def test_list_replies_take_memory_bounded_by_their_size(self):
        size = 8 * MIB
        tiny = b'{"a":{}}'
        deep = b'{"a":' * 120 + b"1" + b"}" * 120
        text = b"x" * (MIB // 4)
        long_strings = b'{"id":"%s","status":"%s"}' % (text, text)
        small = b'{"pid":1,"status":"r"}'
        self.fake.sandboxes.add("box1", name="web")
        cases = [
            # (command, path, list member)
            (("fs", "ls"), f"{PLATFORM}/file-systems", "items"),
            (("sbx", "checkpoint", "ls"), f"{NS}/snapshots", "snapshots"),
            (("sbx", "ls"), f"{NS}/sandboxes", "sandboxes"),
            (("sbx", "ps", "web"), "/api/v1/processes", "processes"),
        ]
        for argv, path, key in cases:
            for shape, item in (("tiny objects", tiny), ("deep objects", deep),
                                ("long strings", long_strings), ("bare numbers", b"1"),
                                ("small objects", small)):
                with self.subTest(" ".join(argv), shape=shape):
                    self.fake.clear_scripts()
                    body = list_reply(key, item, size)
                    self.fake.script("GET", path, body=body, content_type="application/json")
                    status, err, peak = self.run_measured(*argv, address_space=3 << 30)
                    # Refused as a reply too large to hold (or, where items are typed, of the
                    # wrong type), or shown; never out of memory.
                    self.assertIn(status, (0, 1), err[:300])
                    self.assertNotIn("out of memory", err)
                    if status == 1:
                        self.assertRegex(err, r"would take more than \d+ bytes of memory|"
                                              r"invalid type: integer `1`, expected struct")
                    if not SANITIZED:
                        self.assertLess(peak, 20 * len(body) + 64 * MIB,
                                        f"peak {peak} bytes for a reply of {len(body)}")

    # Known fault: the image and application listings charge nothing against the bound, and a
    # list of bare numbers (two bytes each) becomes a table row of about forty bytes, held
    # several times over: about 80 times the reply at its peak.
    @unittest.expectedFailure
    @unittest.skipIf(SANITIZED, "the sanitizers take memory of their own")
    def test_image_and_application_listings_stay_within_the_bound(self):
        body_size = 4 * MIB
        cases = [
            (("sbx", "image", "ls"), f"{PLATFORM}/sandbox-templates", "items", b"1"),
            (("app", "ls"), f"{NS}/applications", "applications", b"1"),
        ]
        # The peak of a child counts what it held before it started qm: at most this process.
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        for argv, path, key, item in cases:
            with self.subTest(" ".join(argv)):
                self.fake.clear_scripts()
                body = list_reply(key, item, body_size)
                self.fake.script("GET", path, body=body, content_type="application/json")
                status, err, peak = self.run_measured(*argv, address_space=3 << 30)
                self.assertIn(status, (0, 1), err[:300])
                self.assertLessEqual(peak, max(before, 16 * len(body) + 16 * MIB),
                                     f"peak {peak} bytes for a reply of {len(body)}")

    def test_local_files_past_their_limit_are_refused_by_name(self):
        key = self.tmp / "key.pub"
        with open(key, "wb") as f:
            f.write(b"ssh-ed25519 " + b"A" * (65 << 10) + b"\n")
        dockerfile = self.work / "big" / "Dockerfile"
        dockerfile.parent.mkdir()
        dockerfile.write_bytes(b"FROM scratch\n" + b"#" * MIB)
        # Sparse: past the limit without taking the disk.
        document = self.tmp / "big.pdf"
        with open(document, "wb") as f:
            f.truncate(512 * MIB + 1)
        env_file = self.tmp / "big.env"
        with open(env_file, "wb") as f:
            f.truncate(1 * MIB + 1)
        cases = [
            (("secrets", "set", "--env-file", str(env_file)),
             f"Error: failed to read env file {env_file}: larger than 1 MiB\n"),
            # A device that never ends is no file to read at all.
            (("secrets", "set", "--env-file", "/dev/zero"),
             "Error: failed to read env file /dev/zero: not a regular file: a device\n"),
            (("ssh-keys", "add", str(key), "--name", "big"),
             f"Error: failed to read {key}: larger than 64 KiB\n"),
            (("sbx", "image", "register", "--dockerfile", "/dev/zero", "img", "snap-1"),
             "Error: failed to read Dockerfile /dev/zero: not a regular file: a device\n"),
            (("sbx", "image", "create", str(dockerfile)),
             "\u2699\ufe0f  Loading Dockerfile...\n"
             f"Error: failed to read Dockerfile {dockerfile}: larger than 1 MiB\n"),
            (("parse", str(document)),
             f"Error: failed to read {document}: larger than 512 MiB\n"),
        ]
        for argv, message in cases:
            with self.subTest(" ".join(argv)):
                status, err, _ = self.run_measured(*argv, address_space=1 << 30)
                self.assertEqual((status, err), (1, message))
        self.assertEqual(self.fake.requests_to("POST"), [])
        self.assertEqual(self.fake.requests_to("PUT"), [])

    @unittest.skipIf(SANITIZED, "the sanitizers reserve more address space than the limit")
    def test_an_allocation_that_fails_ends_the_command_with_status_1(self):
        # A reply of long strings is within the bound on decoding, but not within an address
        # space of 256 MiB.
        text = b"x" * (8 * MIB)
        body = list_reply("snapshots", b'{"id":"%s"}' % text, 100 * MIB)
        self.fake.script("GET", f"{NS}/snapshots", body=body, content_type="application/json")
        status, err, _ = self.run_measured("sbx", "checkpoint", "ls", address_space=256 * MIB)
        self.assertEqual((status, err), (1, "Error: out of memory\n"))


if __name__ == "__main__":
    unittest.main()
