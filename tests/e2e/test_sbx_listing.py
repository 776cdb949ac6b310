"""qm sbx ls (with paging) and qm sbx describe against the fake control plane."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import unittest

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, DEFAULT_TOKEN, QmTestCase

MIB = 1 << 20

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


    def test_text_from_the_service_cannot_forge_rows(self):
        # A name, status, image or ID with a line break or a tab stays in its field, whatever
        # the output: a script reading the lines sees one row per sandbox.
        self.fake.sandboxes.add("sbx1", name="evil\nsbx-forged\trunning\tx\t1\t1 MB\t1 MB\t-",
                                image="img\tx")
        self.fake.sandboxes.add("sbx2\nsbx-forged", name="web", status="run\x1bning\r")
        result = self.run_qm("sbx", "ls")
        self.assertEqual(result.status, 0, result.err)
        lines = result.out.split("\n")
        self.assertEqual(len(lines), 5, result.out)  # header, two rows, count line, ""
        self.assertEqual([len(line.split("\t")) for line in lines[:3]], [8, 8, 8], result.out)
        self.assertIn("sbx1\tevil\\x0asbx-forged\\x09running\\x09x\\x091\\x091 MB\\x091 MB\\x09-\t"
                      "running\timg\\x09x\t", result.out)
        self.assertIn("sbx2\\x0asbx-forged\tweb\trun\\x1bning\\x0d\t", result.out)
        self.assertEqual(self.run_qm("sbx", "ls", "-q").out,
                         "sbx1\nsbx2\\x0asbx-forged\n")

    def test_invisible_names_are_shown_escaped_on_a_terminal(self):
        # Fillers and format controls show as nothing: "we\u1160b" would pass for "web".
        names = ["we\u1160b", "\u115f\u3164\uffa0", "a\u2065b", "a\ufff9b\ufffb",
                 "a\U00013430b", "a\U000e0080b"]
        for n, name in enumerate(names):
            self.fake.sandboxes.add(f"sbx{n}", name=name)
        shown = self.run_on_terminal("sbx", "ls").decode()
        for escaped in ("we\\u1160b", "\\u115f\\u3164\\uffa0", "a\\u2065b",
                        "a\\ufff9b\\ufffb", "a\\U00013430b", "a\\U000e0080b"):
            self.assertIn(f"\t{escaped}\t", shown)
        for name in names:
            self.assertNotIn(name, shown)
        # Off a terminal a field keeps them: they neither break a line nor move a tab.
        piped = self.run_qm("sbx", "ls").out
        for name in names:
            self.assertIn(f"\t{name}\t", piped)

    def test_a_page_is_refused_only_past_the_bound_and_says_so(self):
        # 8,000 terse records (about 330 KB) are a normal page; a page of tiny objects whose
        # records would take more than 16 times the reply plus 16 MiB is refused by name.
        terse = ",".join(f'{{"sandbox_id":"s{i}","status":"running"}}' for i in range(8000))
        self.fake.script("GET", BOX, body=f'{{"sandboxes":[{terse}]}}'.encode(),
                         content_type="application/json")
        result = self.run_qm("sbx", "ls")
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.out.endswith("\n8000 sandboxes\n"), result.out[-200:])
        self.assertEqual(result.out.count("\trunning\t"), 8000)

        self.fake.clear_scripts()
        body = b'{"sandboxes":[' + b",".join([b'{"a":{}}'] * (MIB // 9 * 8)) + b"]}"
        self.fake.script("GET", BOX, body=body, content_type="application/json")
        result = self.run_qm("sbx", "ls")
        limit = 16 * len(body) + 16 * MIB
        self.assertEqual(result.status, 1)
        self.assertEqual(result.out, "")
        self.assertRegex(result.err, re.escape(
            "Error: HTTP request failed: error decoding response body\n"
            f"  Caused by: values would take more than {limit} bytes of memory at line 1 column ")
            + r"\d+\n$")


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

    def test_record_text_cannot_add_lines(self):
        self.fake.sandboxes.add("sbx1", name="web\n    ProxyCommand touch /tmp/x",
                                entrypoint=["sh", "-c", "a\tb"])
        result = self.run_qm("sbx", "describe", "sbx1")
        self.assertEqual(result.status, 0, result.err)
        self.assertIn("Name:            web\\x0a    ProxyCommand touch /tmp/x\n", result.out)
        self.assertIn("Entrypoint:      sh -c a\\x09b\n", result.out)
        self.assertNotIn("\n    ProxyCommand", result.out)
        self.assertIn(SSH.format(alias="sbx1", id="sbx1"), result.out)

    @unittest.skipIf(shutil.which("ssh") is None, "ssh is not installed")
    def test_the_ssh_block_reads_in_ssh_as_printed(self):
        # The block goes into ~/.ssh/config as printed: OpenSSH's own reading of it (ssh -G)
        # finds the host, the user and the key, and nothing else a name or ID could add.
        cases = [
            # (sandbox ID, name, alias, or None where the block is left out)
            ("sbx1", "web", "qm-web"),
            ("sbx2", "web\n  ProxyCommand touch /tmp/x", "qm-sbx2"),
            ("sbx3", "a b ProxyCommand=touch", "qm-sbx3"),
            ("sbx4", "\"web\" #", "qm-sbx4"),
            ("sbx5", "w*b,!x", "qm-sbx5"),
            ("sbx6", "%h${HOME}", "qm-sbx6"),
            ("sbx7\n  ProxyCommand touch /tmp/x", "web7", None),
            ("sbx8 ProxyCommand=touch", "web8", None),
        ]
        for sandbox_id, name, alias in cases:
            with self.subTest(sandbox_id=sandbox_id, name=name):
                self.fake.sandboxes.add(sandbox_id, name=name)
                result = self.run_qm("sbx", "describe", sandbox_id)
                self.assertEqual(result.status, 0, result.err)
                block = result.out[result.out.index("SSH Config:"):]
                if alias is None:
                    self.assertEqual(block, "SSH Config: left out, as the sandbox ID holds "
                                            "characters other than letters, digits, '.', '_' and "
                                            "'-', which an SSH config would not read as one "
                                            "word\n")
                    continue
                config = self.tmp / "ssh_config"
                config.write_text(block.split("\n", 1)[1])
                read = subprocess.run(["ssh", "-G", "-F", str(config), alias], env=self.env(),
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(read.returncode, 0, read.stderr)
                settings = dict(line.split(" ", 1) for line in read.stdout.splitlines()
                                if " " in line)
                self.assertEqual(settings["hostname"], "sandbox.quillmarsh.com")
                self.assertEqual(settings["user"], sandbox_id)
                self.assertTrue(settings["identityfile"].endswith("/.ssh/id_ed25519_quillmarsh"))
                self.assertNotIn("proxycommand", settings)
                self.assertEqual(len(block.splitlines()), 9, block)
