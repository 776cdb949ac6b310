"""qm sbx ls (with paging) and qm sbx describe against the fake control plane."""

from __future__ import annotations

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, DEFAULT_TOKEN, QmTestCase

BOX = "/v1/namespaces/default/sandboxes"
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

    def test_generated_pages_with_debug(self):
        self.fake.ops.serve_pages(3, per_page=1, style="pagination.next")
        result = self.run_qm("sbx", "ls", "-q", env={"QUILLMARSH_DEBUG": "true"})
        self.assertEqual(result.out, "sbx00000000x0000\nsbx00000001x0000\nsbx00000002x0000\n")
        self.assertEqual(result.err.count("DEBUG sbx ls: GET http://"), 3, result.err)

    def test_debug_lines_hide_the_user_information_of_the_url(self):
        self.fake.ops.serve_pages(2, per_page=1, style="pagination.next")
        url = self.api_url.replace("http://", "http://user:PW-secret@")
        result = self.run_qm("sbx", "ls", "-q", env={
            "QUILLMARSH_DEBUG": "true", "QUILLMARSH_API_URL": url, "QUILLMARSH_PAT": DEFAULT_TOKEN,
            "QUILLMARSH_ORGANIZATION_ID": DEFAULT_ORG, "QUILLMARSH_PROJECT_ID": DEFAULT_PROJECT})
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(result.err.count(f"DEBUG sbx ls: GET {self.api_url}/"), 2, result.err)
        self.assertNotIn("PW-secret", result.err)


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
