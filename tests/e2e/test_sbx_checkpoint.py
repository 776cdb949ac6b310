"""qm sbx checkpoint (create, ls, rm) against the fake control plane."""

from __future__ import annotations

import re

from qmtest import QmTestCase

NS = "/v1/namespaces/default"
MIB = 1 << 20


class CheckpointTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")

    def test_wait_through_statuses(self):
        self.fake.snapshots.script_create("in_progress", "in_progress", "uploading", "completed",
                                          snapshot_id="snap1", size_bytes=1572864)
        result = self.run_qm("sbx", "checkpoint", "web", "--checkpoint-type", "memory")
        self.assertQm(result, 0, "snap1\n",
                      "Snapshotting sandbox web...\nSnapshot snap1 initiated (in_progress)\n")
        self.assertEqual(self.fake.last("POST", f"{NS}/sandboxes/web/snapshot").json(),
                         {"snapshot_type": "memory"})
        self.assertEqual(len(self.fake.requests_to("GET", f"{NS}/snapshots/snap1")), 3)

    def test_no_body_without_type_and_failure_status(self):
        self.fake.snapshots.script_create("in_progress", "failed", snapshot_id="snap2")
        result = self.run_qm("sbx", "snapshot", "web")
        self.assertQm(result, 1, "", "Snapshotting sandbox web...\n"
                                     "Snapshot snap2 initiated (in_progress)\n"
                                     "Error: Snapshot failed: unknown error\n")
        post = self.fake.last("POST", f"{NS}/sandboxes/web/snapshot")
        self.assertEqual((post.body, post.header("Content-Type")), (b"", None))

    def test_timeout_and_not_found(self):
        self.fake.snapshots.script_create("in_progress", snapshot_id="snap3")
        self.assertQm(self.run_qm("sbx", "checkpoint", "web", "-t", "2.5"), 1, "",
                      "Snapshotting sandbox web...\nSnapshot snap3 initiated (in_progress)\n"
                      "Error: Snapshot did not reach local_ready within 2.5s\n")
        self.fake.script("GET", f"{NS}/snapshots/{{sid}}", status=404, body="")
        self.fake.snapshots.script_create("in_progress", snapshot_id="snap4")
        self.assertQm(self.run_qm("sbx", "checkpoint", "web"), 1, "",
                      "Snapshotting sandbox web...\nSnapshot snap4 initiated (in_progress)\n"
                      "  The server may not support snapshot status polling.\n")

    def test_reply_without_snapshot_id(self):
        self.fake.script("POST", f"{NS}/sandboxes/web/snapshot", json={"status": "queued"})
        self.assertQm(self.run_qm("sbx", "checkpoint", "web"), 1, "",
                      "Snapshotting sandbox web...\n"
                      "Error: failed to create snapshot: reply has no snapshot_id\n")
        self.assertEqual(self.fake.requests_to("GET", f"{NS}/snapshots/{{sid}}"), [])
        self.fake.script("POST", f"{NS}/sandboxes/web/snapshot", status=409, body="busy")
        self.assertQm(self.run_qm("sbx", "checkpoint", "web"), 1, "",
                      "Snapshotting sandbox web...\n"
                      "Error: failed to create snapshot (HTTP 409 Conflict): busy\n")

    def test_ls_and_rm(self):
        self.assertQm(self.run_qm("sbx", "checkpoint", "ls"), 0, "No snapshots found.\n", "")
        self.fake.snapshots.add("s-old", created_at="2020-01-01T10:00:00Z", size_bytes=512,
                                base_image="py")
        self.fake.snapshots.add("s-new", created_at="2020-01-01T12:00:00Z", size_bytes=1536)
        result = self.run_qm("sbx", "checkpoint", "ls")
        self.assertEqual(result.status, 0)
        lines = result.out.splitlines()
        self.assertEqual(lines[-1], "2 snapshots")
        self.assertIn("s-new", lines[3])
        self.assertIn("1.5 KB", lines[3])
        self.assertIn("s-old", lines[4])
        self.assertIn("512 B", lines[4])
        self.assertQm(self.run_qm("sbx", "checkpoint", "rm", "s-old", "missing", "s-new"), 1,
                      "s-old\n", 'Error: failed to delete snapshot missing (HTTP 404 Not Found): '
                                 '{"message": "snapshot missing not found"}\n')
        self.assertEqual([r.path for r in self.fake.requests_to("DELETE")],
                         [f"{NS}/snapshots/s-old", f"{NS}/snapshots/missing"])
        self.assertQm(self.run_qm("sbx", "checkpoint", "rm", "s-new", ".."), 1, "",
                      'Error: invalid snapshot ID: ".."\n')
        self.assertEqual(len(self.fake.requests_to("DELETE")), 2)
        self.fake.script("GET", f"{NS}/snapshots", status=500, body="x")
        self.assertQm(self.run_qm("sbx", "checkpoint", "ls"), 1, "",
                      "Error: failed to list snapshots (HTTP 500 Internal Server Error): x\n")

    def test_ls_rows_stay_in_their_cells(self):
        self.fake.snapshots.add("s-1\n│ forged ┆ row", created_at="2020-01-01T10:00:00Z",
                                base_image="py\tx")
        result = self.run_qm("sbx", "checkpoint", "ls")
        self.assertEqual(result.status, 0, result.err)
        lines = result.out.splitlines()
        self.assertEqual(len(lines), 6, result.out)  # top, header, rule, one row, bottom, count
        self.assertIn("│ s-1\\x0a│ forged ┆ row ┆", lines[3])
        self.assertIn("┆ py\\x09x ", lines[3])

    def test_ls_of_millions_of_tiny_items_is_refused_by_its_bound(self):
        # A list of bare numbers would take hundreds of bytes a row to show: the rows are
        # charged against what the reply may make qm hold, 16 times its size plus 16 MiB.
        body = b'{"snapshots":[' + b",".join([b"1"] * (4 * MIB)) + b"]}"
        self.fake.script("GET", f"{NS}/snapshots", body=body, content_type="application/json")
        limit = 16 * len(body) + 16 * MIB
        self.assertQm(self.run_qm("sbx", "checkpoint", "ls"), 1, "",
                      "Error: failed to list snapshots: the rows would take more than "
                      f"{limit} bytes of memory to show\n")
        # The same kind of list within the bound is shown.
        self.fake.clear_scripts()
        body = b'{"snapshots":[' + b",".join([b"1"] * 1000) + b"]}"
        self.fake.script("GET", f"{NS}/snapshots", body=body, content_type="application/json")
        result = self.run_qm("sbx", "checkpoint", "ls")
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.out.endswith("\n1000 snapshots\n"))
        self.assertEqual(len(re.findall(r"^│ - +┆", result.out, re.M)), 1000)
