"""Tests of the fake platform's process, log, file, snapshot, copy, mount, port and
list-paging services, so that the sandbox command tests built on them can be trusted."""

from __future__ import annotations

import os
import tempfile

from test_fake_platform import FakeTestCase

NS = "/v1/namespaces/default"
PROXY = {"X-Quillmarsh-Sandbox-Id": "box1"}


class ProcessesFake(FakeTestCase):
    def test_start_list_kill_restart(self):
        self.fake.sandboxes.add("box1")
        status, started = self.call_json("POST", "/api/v1/processes", headers=PROXY,
                                         json_body={"command": "srv", "name": "web"})
        self.assertEqual(status, 200)
        self.fake.processes.add("box1", 7, "sleep", ["9"])
        status, listed = self.call_json("GET", "/api/v1/processes", headers=PROXY)
        self.assertEqual([p["pid"] for p in listed["processes"]], [started["pid"], 7])
        status, again = self.call_json("POST", "/api/v1/processes/web/restart", headers=PROXY)
        self.assertEqual((status, again["managed"]["restart_count"]), (200, 1))
        self.assertNotEqual(again["pid"], started["pid"])
        self.assertEqual(self.call("POST", "/api/v1/processes/7/restart", headers=PROXY)[0], 409)
        self.assertEqual(self.call("DELETE", "/api/v1/processes/7", headers=PROXY)[0], 204)
        self.assertEqual(self.call("DELETE", "/api/v1/processes/7", headers=PROXY)[0], 404)
        self.assertEqual(self.call("DELETE", "/api/v1/processes/web", headers=PROXY)[0], 204)
        status, one = self.call_json("GET", "/api/v1/processes/web", headers=PROXY)
        self.assertEqual(one["status"], "stopped")


class LogsFake(FakeTestCase):
    def test_filters_and_pages(self):
        self.fake.sandboxes.add("box1", name="web")
        self.fake.logs.add("box1", "a", level=3)
        self.fake.logs.add("box1", "Disk full", level=5, process_id="p2")
        self.fake.logs.add("box1", "c", level=4)
        _, page = self.call_json("GET", f"{NS}/sandboxes/web/logs?level=4&level=5")
        self.assertEqual([r["body"] for r in page["logs"]], ["Disk full", "c"])
        _, page = self.call_json("GET", f"{NS}/sandboxes/box1/logs?processId=p2&body=disk")
        self.assertEqual([r["body"] for r in page["logs"]], ["Disk full"])
        self.fake.logs.page_size = 2
        _, page = self.call_json("GET", f"{NS}/sandboxes/box1/logs")
        self.assertEqual((len(page["logs"]), page["nextToken"]), (2, "2"))
        _, page = self.call_json("GET", f"{NS}/sandboxes/box1/logs?nextToken=2")
        self.assertEqual(([r["body"] for r in page["logs"]], page["nextToken"]), (["c"], None))
        self.fake.logs.add_stream("box1", "p2", pid="12", log_count=1)
        _, streams = self.call_json("GET", f"{NS}/sandboxes/box1/processes")
        self.assertEqual(streams["processes"][0]["processPid"], "12")


class FilesFake(FakeTestCase):
    def test_disk_file_whole_and_cut(self):
        self.fake.sandboxes.add("box1")
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(os.urandom(300000))
        self.addCleanup(os.unlink, f.name)
        self.fake.files.serve("box1", "/big", f.name, piece=65536)
        status, headers, body = self.call("GET", "/api/v1/files?path=%2Fbig", headers=PROXY)
        self.assertEqual((status, headers["Content-Length"], body), (200, "300000", open(f.name, "rb").read()))
        self.fake.files.serve("box1", "/big", f.name, cut_at=1000)
        with self.assertRaises(Exception):
            self.call("GET", "/api/v1/files?path=%2Fbig", headers=PROXY)


class SnapshotsFake(FakeTestCase):
    def test_statuses_over_time(self):
        self.fake.sandboxes.add("box1")
        self.fake.snapshots.script_create("in_progress", "failed", error="disk error")
        _, made = self.call_json("POST", f"{NS}/sandboxes/box1/snapshot")
        self.assertEqual(made["status"], "in_progress")
        sid = made["snapshot_id"]
        self.assertEqual(self.call_json("GET", f"{NS}/snapshots/{sid}")[1]["status"], "failed")
        self.assertEqual(self.call_json("GET", f"{NS}/snapshots")[1]["snapshots"][0]["error"], "disk error")
        self.assertEqual(self.call("DELETE", f"{NS}/snapshots/{sid}")[0], 204)
        self.assertEqual(self.call("GET", f"{NS}/snapshots/{sid}")[0], 404)


class SandboxOpsFake(FakeTestCase):
    def test_copy_mounts_ports_and_pages(self):
        self.fake.sandboxes.add("box1")
        _, copied = self.call_json("POST", f"{NS}/sandboxes/box1/copy?times=2")
        self.assertEqual([c["status"] for c in copied["sandboxes"]], ["running", "running"])
        _, rec = self.call_json("POST", f"{NS}/sandboxes/box1/file_systems",
                                json_body={"file_system_id": "fs1", "mount_path": "/mnt"})
        self.assertEqual(rec["file_systems"], [{"file_system_id": "fs1", "mount_path": "/mnt"}])
        self.assertEqual(self.call("POST", f"{NS}/sandboxes/box1/file_systems",
                                   json_body={"file_system_id": "fs1", "mount_path": "/mnt"})[0], 409)
        _, rec = self.call_json("DELETE", f"{NS}/sandboxes/box1/file_systems", json_body={"mount_path": "/mnt"})
        self.assertEqual(rec["file_systems"], [])
        _, rec = self.call_json("PATCH", f"{NS}/sandboxes/box1",
                                json_body={"allow_unauthenticated_access": True, "exposed_ports": [443, 80]})
        self.assertEqual((rec["exposed_ports"], rec["allow_unauthenticated_access"]), ([80, 443], True))
        self.fake.ops.serve_pages(3, per_page=2)
        _, page = self.call_json("GET", f"{NS}/sandboxes?nextToken=2")
        self.assertEqual((len(page["sandboxes"]), "next_token" in page), (2, False))
