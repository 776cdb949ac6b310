"""qm sbx ls (with paging) and qm sbx describe against the fake control plane."""

from __future__ import annotations

from qmtest import QmTestCase

BOX = "/v1/namespaces/default/sandboxes"
HEADER = "ID\tName\tStatus\tImage\tCPUs\tMemory\tDisk\tCreated At\n"
SSH = ("SSH Config:\n"
       "Host qm-{alias}\n"
       "    HostName sandbox.quillmarsh.com\n"
       "    User {id}\n"
       "    # Set this to the private key whose public key you registered with `qm sbx ssh keys add`\n"
       "    IdentityFile ~/.ssh/id_ed25519_quillmarsh\n"
       "    IdentitiesOnly yes\n"
       "    ServerAliveInterval 30\n"
       "    ServerAliveCountMax 3\n")


class LsTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def test_empty_list(self):
        self.assertQm(self.run_qm("sbx", "ls"), 0, "No sandboxes found.\n", "")
        self.assertQm(self.run_qm("sbx", "ls", "-q"), 0, "", "")
        self.assertQm(self.run_qm("sbx", "ls", "--archived"), 0, "No archived sandboxes found.\n", "")

    def test_pages_and_hidden_terminated(self):
        for i in range(5):
            self.fake.sandboxes.add(f"sbx{i}", name=f"n{i}", created_at=None,
                                    status="terminated" if i == 3 else "running",
                                    resources={"cpus": 0.5, "memory_mb": 512, "disk_mb": 1024})
        self.fake.sandboxes.page_size = 2
        row = "sbx{0}\tn{0}\trunning\tquillmarsh/ubuntu-minimal\t0.5\t512 MB\t1024 MB\t-\n"
        self.assertQm(self.run_qm("sbx", "ls"), 0,
                      HEADER + "".join(row.format(i) for i in (0, 1, 2, 4)) +
                      "4 sandboxes, 1 terminated hidden (use --all to show them all)\n", "")
        self.assertEqual([r.raw_query for r in self.fake.requests_to("GET", BOX)],
                         ["", "nextToken=2", "nextToken=4"])
        self.assertQm(self.run_qm("sbx", "ls", "-q", "--running"), 0, "sbx0\nsbx1\nsbx2\nsbx4\n", "")

    def test_generated_pages_with_debug(self):
        self.fake.ops.serve_pages(3, per_page=1, style="pagination.next")
        result = self.run_qm("sbx", "ls", "-q", env={"QUILLMARSH_DEBUG": "true"})
        self.assertEqual(result.out, "sbx00000000x0000\nsbx00000001x0000\nsbx00000002x0000\n")
        self.assertEqual(result.err.count("DEBUG sbx ls: GET http://"), 3, result.err)

    def test_page_limit(self):
        self.fake.ops.serve_pages(None, per_page=1, style="nextCursor")
        result = self.run_qm("sbx", "ls", "-q", timeout=300)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.out.count("\n"), 10000)
        self.assertEqual(result.err,
                         "Error: failed to list sandboxes: exceeded pagination limit of 10000 pages\n")

    def test_archive_and_errors(self):
        self.fake.ops.archive("old1", name="gone", resources={"ephemeral_disk_mb": 5120},
                              archived_at=None)
        self.assertQm(self.run_qm("sbx", "ls", "-t"), 0,
                      "ID\tName\tImage\tCPUs\tMemory\tDisk\tArchived At\n"
                      "old1\tgone\tquillmarsh/ubuntu-minimal\t-\t-\t5120 MB\t-\n"
                      "1 archived sandbox\n", "")
        self.fake.script("GET", BOX, status=500, body="down")
        self.assertQm(self.run_qm("sbx", "ls"), 1, "",
                      "Error: failed to list sandboxes (HTTP 500 Internal Server Error): down\n")
        self.fake.script("GET", BOX, status=403, body="no")
        self.assertQm(self.run_qm("sbx", "ls"), 1, "",
                      "Error: failed to list sandboxes (HTTP 403 Forbidden): no\n")


class DescribeTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def test_every_field(self):
        self.fake.sandboxes.add(
            "sbx1", name="web", namespace="default", image="py:3", created_at=None,
            resources={"cpus": 2, "memory_mb": 4096, "disk_mb": 10240}, timeout_secs=600,
            sandbox_url="https://u", entrypoint=["sleep", "infinity"], exposed_ports=[8080, 443],
            allow_unauthenticated_access=True,
            network={"allow_internet_access": False, "allow_out": ["10.0.0.0/8"],
                     "deny_out": ["1.1.1.1", "2.2.2.2"]},
            statuses=["terminated"], termination_reason="UserRequested",
            extra={"terminated_at": "bad", "outcome": "ok"})
        self.assertQm(self.run_qm("sbx", "describe", "web"), 0,
                      "ID:              sbx1\n"
                      "Name:            web\n"
                      "Namespace:       default\n"
                      "Status:          terminated\n"
                      "Image:           py:3\n"
                      "CPUs:            2\n"
                      "Memory:          4096 MB\n"
                      "Disk:            10240 MB\n"
                      "Proxy auth:      unauthenticated\n"
                      "Internet:        blocked\n"
                      "Created:         -\n"
                      "Timeout:         600s\n"
                      "URL:             https://u\n"
                      "Entrypoint:      sleep infinity\n"
                      "Ports:           8080, 443\n"
                      "Allow out:       10.0.0.0/8\n"
                      "Deny out:        1.1.1.1, 2.2.2.2\n"
                      "Terminated:      -\n"
                      "Reason:          UserRequested\n"
                      "Outcome:         ok\n" + SSH.format(alias="web", id="sbx1"), "")

    def test_no_optional_field_and_archive(self):
        self.fake.script("GET", f"{BOX}/x1", json={})
        self.assertQm(self.run_qm("sbx", "info", "x1"), 0,
                      "ID:              -\nName:            \nNamespace:       -\n"
                      "Status:          -\nImage:           quillmarsh/ubuntu-minimal\n"
                      "CPUs:            -\nMemory:          -\nDisk:            -\n"
                      "Proxy auth:      required\nInternet:        allowed\nCreated:         -\n"
                      "Timeout:         \nURL:             \nEntrypoint:      \nPorts:           \n"
                      "Allow out:       \nDeny out:        \n" + SSH.format(alias="-", id="-"), "")
        self.fake.ops.archive("old1", status="terminated")
        result = self.run_qm("sbx", "describe", "old1")
        self.assertEqual(result.status, 0)
        self.assertIn("Outcome:         \nArchived:        ", result.out)
