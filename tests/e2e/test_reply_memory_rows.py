"""Memory that the rows of a listing can make qm take.

The rows a listing lays out in a table are held to the bound on decoding its reply (within a
bounded multiple of the reply's size), beside the records they come from: a wide cell widens
every row of its column, so a reply within its own bound can ask for far more, and is refused
by the listing's name. Peaks are the child's own maximum resident size from wait4(2), compared
with generous bounds; an address-space limit keeps a regression from taking the machine's
memory.
"""

from __future__ import annotations

import json
import unittest

from qmtest import SANITIZED
from reply_memory_support import MIB, NS, PLATFORM, MeasuredQmTestCase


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


class ListingRowsTest(MeasuredQmTestCase):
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


if __name__ == "__main__":
    unittest.main()
