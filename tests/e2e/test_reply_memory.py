"""Memory that a reply or a local file can make qm take.

A reply read whole may be up to 128 MiB. Decoding it takes memory within a bounded multiple of
its size, whatever its shape: a reply of tiny objects, each of which becomes a value or a
record many times its text, is refused once its values would pass that bound, rather than
taking gigabytes (the rows a listing lays out are held to the same bound:
test_reply_memory_rows). Peaks are the child's own maximum resident size from wait4(2),
compared with generous bounds; an address-space limit keeps a regression from taking the
machine's memory.

Local files read whole (an env file, a public key) have a stated size limit, and an allocation
that fails anywhere ends the command with "Error: out of memory" and status 1, not an abort.
"""

from __future__ import annotations

import unittest

from qmtest import SANITIZED
from reply_memory_support import MIB, NS, PLATFORM, MeasuredQmTestCase, list_reply


class ReplyMemoryTest(MeasuredQmTestCase):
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
            (("app", "ls"), f"{NS}/applications", "applications"),
            (("sbx", "image", "ls"), f"{PLATFORM}/sandbox-templates", "items"),
            (("sbx", "image", "ls", "--json"), f"{PLATFORM}/sandbox-templates", "items"),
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
            # A device that never ends is read no further than the limit.
            (("secrets", "set", "--env-file", "/dev/zero"),
             "Error: failed to read env file /dev/zero: larger than 1 MiB\n"),
            (("ssh-keys", "add", str(key), "--name", "big"),
             f"Error: failed to read {key}: larger than 64 KiB\n"),
            (("sbx", "image", "register", "--dockerfile", "/dev/zero", "img", "snap-1"),
             "Error: failed to read Dockerfile /dev/zero: larger than 1 MiB\n"),
            (("sbx", "image", "create", str(dockerfile)),
             "\u2699\ufe0f  Loading Dockerfile...\n"
             f"Error: failed to read Dockerfile {dockerfile}: larger than 1 MiB\n"),
            (("parse", str(document)),
             f"Error: IO error: failed to read {document}: larger than 512 MiB\n"),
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
