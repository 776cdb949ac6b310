"""qm sbx copy, fs attach/detach/ls and port ls/expose/rm against the fake control plane."""

from __future__ import annotations

from qmtest import QmTestCase

BOX = "/v1/namespaces/default/sandboxes"


class ControlTestCase(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")


class CopyTest(ControlTestCase):
    def test_copies(self):
        result = self.run_qm("sbx", "copy", "web", "-n", "2", "--timeout", "90")
        self.assertQm(result, 0, "Created sandboxes: sbx000000000000000001, sbx000000000000000002\n",
                      "Copying sandbox web into 2 copies...\n")
        post = self.fake.last("POST", f"{BOX}/web/copy")
        self.assertEqual((post.raw_query, post.header("X-Quillmarsh-Request-Timeout-Ms")),
                         ("times=2", "90000"))

    def test_errors(self):
        self.fake.ops.copy_status = "starting"
        result = self.run_qm("sbx", "copy", "web")
        self.assertQm(result, 1, "", "Copying sandbox web...\nError: copy endpoint returned "
                                     "non-running sandboxes for source box1: "
                                     "sbx000000000000000001 (starting)\n")
        self.box.statuses = ["suspended"]
        self.assertQm(self.run_qm("sbx", "copy", "web"), 1, "",
                      "Copying sandbox web...\nError: failed to copy sandbox web (HTTP 409 "
                      "Conflict): source box1 returned no copied sandboxes\n")
        self.assertQm(self.run_qm("sbx", "copy", "web:/tmp"), 1, "",
                      "Error: Copying a running sandbox expects a sandbox ID or name, not a "
                      "sandbox file path.\n")
        self.assertQm(self.run_qm("sbx", "copy", "web", "--timeout", "0"), 1, "",
                      "Copying sandbox web...\nError: `--timeout` must be greater than 0.\n")


class FsTest(ControlTestCase):
    def test_attach_ls_detach(self):
        self.assertQm(self.run_qm("sbx", "fs", "ls", "web"), 0, "No file systems mounted.\n", "")
        self.assertQm(self.run_qm("sbx", "fs", "ls", "web", "--json"), 0, "[]\n", "")
        result = self.run_qm("sbx", "fs", "attach", "web", "--id", "fs1", "-p", "/mnt/skills")
        self.assertEqual(result.status, 0)
        self.assertTrue(result.out.startswith(
            "Attached file system 'fs1' at '/mnt/skills' on sandbox web.\n"), result.out)
        self.assertIn("File System ID", result.out)
        self.assertEqual(self.fake.last("POST", f"{BOX}/web/file_systems").body,
                         b'{"file_system_id":"fs1","mount_path":"/mnt/skills"}')
        self.assertQm(self.run_qm("sbx", "fs", "ls", "web", "--json"), 0,
                      '[\n  {\n    "file_system_id": "fs1",\n    "mount_path": "/mnt/skills"\n  }\n]\n',
                      "")
        self.assertQm(self.run_qm("sbx", "fs", "detach", "web", "-p", "/mnt/skills", "--json"), 0,
                      "[]\n", "")
        self.assertQm(self.run_qm("sbx", "fs", "detach", "web", "-p", "/mnt/skills"), 1, "",
                      'Error: failed to detach file system (HTTP 404 Not Found): '
                      '{"message": "nothing is mounted at /mnt/skills"}\n')

    def test_refused_attachment(self):
        self.box.file_systems = [{"file_system_id": "fs0", "mount_path": "/m"}]
        self.assertQm(self.run_qm("sbx", "fs", "attach", "web", "--id", "fs1", "--path", "/m"), 1,
                      "", 'Error: failed to attach file system (HTTP 409 Conflict): '
                          '{"message": "a file system is already mounted at /m"}\n')
        self.fake.script("GET", f"{BOX}/web", status=500, body="oops")
        self.assertQm(self.run_qm("sbx", "fs", "ls", "web"), 1, "",
                      "Error: failed to list sandbox file systems (HTTP 500 Internal Server "
                      "Error): oops\n")


class PortTest(ControlTestCase):
    def test_expose_ls_rm(self):
        self.assertQm(self.run_qm("sbx", "port", "ls", "web"), 0,
                      "Sandbox: web\nUnauthenticated access: disabled\nNo user-exposed ports.\n", "")
        self.assertQm(self.run_qm("sbx", "port", "expose", "web", "443", "80"), 0,
                      "Exposed 80, 443 on sandbox web\nUnauthenticated access enabled\n", "")
        self.assertEqual(self.fake.last("PATCH").body,
                         b'{"allow_unauthenticated_access":true,"exposed_ports":[80,443]}')
        self.assertQm(self.run_qm("sbx", "port", "expose", "web", "80"), 0,
                      "Sandbox web already exposes 80, 443\n", "")
        self.assertEqual(len(self.fake.requests_to("PATCH")), 1)
        result = self.run_qm("sbx", "port", "ls", "web")
        self.assertTrue(result.out.startswith("Sandbox: web\nUnauthenticated access: enabled\n"))
        self.assertIn("443", result.out)
        self.assertQm(self.run_qm("sbx", "port", "rm", "web", "22"), 0,
                      "Sandbox web still exposes 80, 443\n", "")
        self.assertQm(self.run_qm("sbx", "port", "rm", "web", "443"), 0,
                      "Sandbox web now exposes 80\nUnauthenticated access enabled\n", "")
        self.assertQm(self.run_qm("sbx", "port", "rm", "web", "80"), 0,
                      "Removed all user-exposed ports from sandbox web\n"
                      "Unauthenticated access disabled\n", "")

    def test_errors(self):
        self.fake.script("PATCH", f"{BOX}/web", status=400, body="bad ports")
        self.assertQm(self.run_qm("sbx", "port", "expose", "web", "8080"), 1, "",
                      "Error: failed to update sandbox ports (HTTP 400 Bad Request): bad ports\n")
        self.assertQm(self.run_qm("sbx", "port", "ls", "nope"), 1, "",
                      'Error: failed to get sandbox (HTTP 404 Not Found): '
                      '{"message": "sandbox nope not found"}\n')
