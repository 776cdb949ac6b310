"""Memory that a reply or a local file can make qm take.

A reply read whole may be up to 128 MiB. Decoding it takes memory within a bounded multiple of
its size, whatever its shape: a reply of tiny objects, each of which becomes a value or a
record many times its text, is refused once its values would pass that bound, rather than
taking gigabytes. The rows a listing lays out in a table are held to the same bound, beside the
records they come from: a wide cell widens every row of its column, so a reply within its own
bound can ask for far more, and is refused by the listing's name. Peaks are the child's own
maximum resident size from wait4(2), compared with generous bounds; an address-space limit
keeps a regression from taking the machine's memory.

Local files read whole (an env file, a public key) have a stated size limit, and an allocation
that fails anywhere ends the command with "Error: out of memory" and status 1, not an abort.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import unittest

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, SANITIZED, QmTestCase

MIB = 1 << 20
NS = "/v1/namespaces/default"
PLATFORM = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}"


def list_reply(key: str, item: bytes, size: int) -> bytes:
    """{"KEY":[ITEM,ITEM,...]} of about `size` bytes."""
    count = size // (len(item) + 1)
    return b'{"%s":[' % key.encode() + b",".join([item] * count) + b"]}"


def records_reply(prefix: bytes, first: bytes, item: bytes, size: int) -> bytes:
    """PREFIX FIRST,ITEM,ITEM,... ]} of about `size` bytes: a list that opens with FIRST."""
    count = (size - len(prefix) - len(first)) // (len(item) + 1)
    return prefix + b",".join([first] + [item] * count) + b"]}"


def rows_refused(failure: str, body: bytes) -> str:
    limit = 16 * len(body) + 16 * MIB
    return f"Error: {failure}: the rows would take more than {limit} bytes of memory to show\n"


# The listings whose tables a reply can make large: (command, path, what the reply's list
# follows (None: a sandbox's record), a terse item (a short text where the items are untyped,
# the array form where they are records), an item with a wide first cell of `WIDE` bytes, an
# ordinary record, the failure that names the command).
WIDE = 1024
TEXT = b'"0123456789abcdef"'
LISTINGS = [
    (("app", "ls"), f"{NS}/applications", b'{"applications":[', TEXT,
     b'{"name":"%s"}', b'{"name":"api-%d","description":"The API of the shop","created_at":0}',
     "failed to list applications"),
    (("ls",), f"{NS}/applications", b'{"applications":[', TEXT, b'{"name":"%s"}',
     b'{"name":"api-%d","description":"The API of the shop","created_at":0}',
     "failed to list applications"),
    (("sbx", "image", "ls"), f"{PLATFORM}/sandbox-templates", b'{"items":[', TEXT,
     b'{"id":"%s"}', b'{"id":"tmpl_%d","name":"python-3.12-data","snapshotId":"snap_0123456789"}',
     "failed to list images"),
    (("sbx", "checkpoint", "ls"), f"{NS}/snapshots", b'{"snapshots":[', TEXT,
     b'{"id":"%s"}', b'{"snapshot_id":"snap_%d","status":"completed","size_bytes":1048576}',
     "failed to list snapshots"),
    (("secrets", "ls"), f"{PLATFORM}/secrets", b'{"pagination":{"total":0},"items":[',
     b'["","",""]', b'["","%s",""]',
     b'{"id":"sec_%d","name":"DATABASE_URL_%d","createdAt":"2026-01-01T00:00:00Z"}',
     "failed to list secrets"),
    (("cron", "ls", "shop"), f"{NS}/applications/shop/cron-schedules", b'{"schedules":[',
     b'["","","",0,null,false]', b'["%s","","",0,null,false]',
     b'{"id":"cron_%d","application_name":"shop","cron_expression":"0 * * * *",'
     b'"next_fire_time_ms":1700000000000,"enabled":true}', "failed to list cron schedules"),
    (("ssh-keys", "ls"), "/platform/v1/users/me/ssh-keys", b'{"items":[',
     b'["","","","","2026-01-01"]', b'["%s","","","",""]',
     b'{"id":"ssh_key_%d","name":"laptop","keyType":"ssh-ed25519","fingerprint":"SHA256:abc",'
     b'"createdAt":"2026-01-01T00:00:00Z"}', "failed to list ssh keys"),
    (("fs", "ls"), f"{PLATFORM}/file-systems", b'{"items":[',
     b'["","","","","","2026-01-01T00:00:00.000Z"]', b'["","%s"]',
     b'{"id":"fs_%d","name":"data","region":"eu-west","status":"ready"}',
     "failed to list file systems"),
    (("git", "refs", "demo"), "/project/proj-1/repos/demo/refs", b'{"repo":"demo","refs":[',
     b'["",""]', b'["%s",""]', b'{"name":"refs/heads/b%d","oid":"0123456789abcdef0123"}',
     "failed to list refs"),
    (("git", "branch", "ls", "demo"), "/project/proj-1/repos/demo/branches",
     b'{"repo":"demo","branches":[', b'["","",""]', b'["%s","",""]',
     b'{"name":"b%d","ref_name":"refs/heads/b","oid":"0123456789abcdef0123"}',
     "failed to list branches"),
    (("sbx", "fs", "ls", "web"), f"{NS}/sandboxes/web", None, b'["",""]',
     b'["%s",""]', b'{"file_system_id":"fs_%d","mount_path":"/mnt/data"}',
     "failed to show mounts"),
    (("sbx", "pty", "ls", "web"), "/api/v1/pty", b'{"sessions":[', b'{"session_id":"a"}',
     b'{"session_id":"%s"}', b'{"session_id":"pty_%d","command":"bash","status":"running"}',
     "failed to list PTY sessions"),
]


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

    def test_listing_rows_are_held_to_the_reply_bound(self):
        # One wide cell widens every row of its column: thousands of terse records after it ask
        # for gigabytes of rows. They are refused by the command's name, within the bound; the
        # same listing of ordinary records (several MB) is shown whole.
        size = 8 * MIB
        record = self.fake.sandboxes.add("box1", name="web").record()
        record.pop("file_systems")
        mounts = json.dumps(record).encode()[:-1] + b',"file_systems":['
        for argv, path, prefix, terse, wide, ordinary, failure in LISTINGS:
            prefix = prefix or mounts
            shapes = [("wide cell", records_reply(prefix, wide % (b"w" * WIDE), terse, size))]
            if not terse.startswith(b"["):
                shapes.append(("bare numbers", records_reply(prefix, b"1", b"1", size)))
            for shape, body in shapes:
                with self.subTest(" ".join(argv), shape=shape):
                    self.fake.clear_scripts()
                    self.fake.script("GET", path, body=body, content_type="application/json")
                    status, err, peak = self.run_measured(*argv, address_space=3 << 30)
                    self.assertEqual((status, err), (1, rows_refused(failure, body)))
                    if not SANITIZED:
                        self.assertLess(peak, 20 * len(body) + 64 * MIB,
                                        f"peak {peak} bytes for a reply of {len(body)}")
            with self.subTest(" ".join(argv), shape="ordinary records"):
                count = 4 * MIB // len(ordinary)
                body = prefix + b",".join(ordinary.replace(b"%d", str(i).encode())
                                          for i in range(count)) + b"]}"
                self.fake.clear_scripts()
                self.fake.script("GET", path, body=body, content_type="application/json")
                status, err, _ = self.run_measured(*argv, address_space=3 << 30)
                self.assertEqual((status, err), (0, ""))
                shown = (self.tmp / "out").read_text()
                self.assertIn("%d" % (count - 1), shown)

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
