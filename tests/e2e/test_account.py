"""qm secrets, qm cron, qm fs and qm ssh-keys against the fake platform."""

from __future__ import annotations

import base64
import json
import os
import shlex

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, QmTestCase, Reply, feed_fifo, json_reply

SECRETS = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}/secrets"
FILE_SYSTEMS = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}/file-systems"
SSH_KEYS = "/platform/v1/users/me/ssh-keys"
CRON = "/v1/namespaces/default/applications/{app}/cron-schedules"
PUBLIC_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGZha2Uta2V5LWZvci10ZXN0cy0wMTIzNDU2Nzg5YWI= me@laptop"
PRIVATE_KEY = ("-----BEGIN OPENSSH PRIVATE KEY-----\n"
               "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
               "-----END OPENSSH PRIVATE KEY-----\n")


def table(header: list[str], rows: list[list[str]]) -> str:
    """The text of a list command's table, with the line break that follows it."""
    widths = [max(len(c) for c in col) for col in zip(header, *rows)]

    def line(cells: list[str]) -> str:
        return "│ " + " ┆ ".join(c.ljust(w) for c, w in zip(cells, widths)) + " │"

    def rule(left: str, fill: str, mid: str, right: str) -> str:
        return left + mid.join(fill * (w + 2) for w in widths) + right

    return "\n".join([rule("┌", "─", "┬", "┐"), line(header), rule("╞", "═", "╪", "╡"),
                      *map(line, rows), rule("└", "─", "┴", "┘")]) + "\n"


class SecretsTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def test_set_ls_rm(self):
        (self.work / ".env").write_text(
            "# shared settings\nexport B_URL=\"https://x.example/?a=1&b=2\"\nA_TOKEN='t#1' # note\n\n")
        result = self.run_qm("secrets", "set", "--env-file", ".env", "C=3", "URL=a=b")
        self.assertQm(result, 0, "4 secrets set\n", "")
        body = self.fake.last("PUT", SECRETS).json()
        self.assertEqual(body, [{"name": "A_TOKEN", "value": "t#1"},
                                {"name": "B_URL", "value": "https://x.example/?a=1&b=2"},
                                {"name": "C", "value": "3"}, {"name": "URL", "value": "a=b"}])

        result = self.run_qm("secrets", "ls")
        self.assertQm(result, 0, table(["Name", "Created At"], [
            [n, "2026-01-01T00:00:00Z"] for n in ("A_TOKEN", "B_URL", "C", "URL")]) + "4 secrets\n", "")

        result = self.run_qm("secrets", "rm", "C", "MISSING")
        self.assertQm(result, 0, "1 secret unset\n", "")
        self.assertEqual(sorted(self.fake.account.secret_values()), ["A_TOKEN", "B_URL", "URL"])

    def test_a_value_given_without_its_name_is_not_shown(self):
        # The value alone (no "="), first or after good entries: refused without being echoed.
        (self.work / ".env").write_text("B=2\n")
        for argv in (["s3cr3t-value"], ["A=1", "s3cr3t-value"],
                     ["--env-file", ".env", "s3cr3t-value"]):
            with self.subTest(argv):
                self.assertQm(self.run_qm("secrets", "set", *argv), 1, "",
                              "Error: invalid secret format, missing '='\n")
        self.assertEqual(self.fake.requests_to("PUT", SECRETS), [])

    def test_an_env_file_may_be_a_pipe(self):
        # A secret read through a pipe never touches the disk: the shell's <(...), standard
        # input, and a FIFO whose writer comes after qm opened it. An endless device is read
        # no further than the limit.
        qm = shlex.join(self.qm_argv())
        fifo = self.work / "fifo"
        os.mkfifo(fifo)
        cases = [
            ("<(...)", lambda: self.run_program(
                ["bash", "-c", qm + " secrets set --env-file <(printf 'A=1\\n') X=9"]), "A", "1"),
            ("/dev/stdin", lambda: self.run_qm("secrets", "set", "--env-file", "/dev/stdin",
                                               stdin="B=2\nC=3\n"), "C", "3"),
            ("a FIFO", lambda: self.run_qm("secrets", "set", "--env-file", "fifo", timeout=30),
             "D", "4"),
        ]
        for name, run, key, value in cases:
            with self.subTest(name):
                self.fake.clear_requests()
                writer = feed_fifo(fifo, b"D=4\n") if name == "a FIFO" else None
                result = run()
                if writer:
                    writer.join()
                self.assertEqual((result.status, result.err), (0, ""))
                self.assertIn({"name": key, "value": value}, self.fake.last("PUT", SECRETS).json())
        self.fake.clear_requests()
        self.assertQm(self.run_qm("secrets", "set", "--env-file", "/dev/zero"), 1, "",
                      "Error: failed to read env file /dev/zero: larger than 1 MiB\n")
        self.assertQm(self.run_qm("secrets", "set", "--env-file", "/dev/stdin",
                                  stdin="A=" + "x" * (1 << 20) + "\n"), 1, "",
                      "Error: failed to read env file /dev/stdin: larger than 1 MiB\n")
        self.assertEqual(self.fake.requests_to("PUT", SECRETS), [])

    def test_dev_null_is_the_empty_input(self):
        """/dev/null named as an input reads as empty, as an empty file does: --env-file here,
        --input-file of cron below. An endless device (/dev/zero, /dev/urandom) is read only up
        to the input's limit."""
        self.assertQm(self.run_qm("secrets", "set", "--env-file", "/dev/null", "X=1"), 0,
                      "1 secret set\n", "")
        self.assertEqual(self.fake.last("PUT", SECRETS).json(), [{"name": "X", "value": "1"}])
        self.fake.clear_requests()
        self.assertQm(self.run_qm("secrets", "set", "--env-file", "/dev/null"), 1, "",
                      "Error: provide at least one secret as KEY=VALUE or pass --env-file\n")
        for device in ("/dev/zero", "/dev/urandom"):
            with self.subTest(device):
                self.assertQm(self.run_qm("secrets", "set", "--env-file", device, "X=1"), 1, "",
                              f"Error: failed to read env file {device}: larger than 1 MiB\n")
        self.assertEqual(self.fake.requests_to("PUT", SECRETS), [])

    def test_names_from_the_platform_on_a_terminal(self):
        # Invisible and control characters are shown escaped, and the table is as wide as what
        # is shown; off a terminal the table is written alike, so that it lines up there too.
        names = ["we\u200bb", "red\x1b[31m", "a\u202etxt.exe", "x\u2028y\U000e0041", "web"]
        result = self.run_qm("secrets", "set", *(f"{n}=1" for n in names))
        self.assertQm(result, 0, "5 secrets set\n", "")
        shown = self.run_on_terminal("secrets", "ls")
        text = shown.decode().replace("\r\n", "\n")
        lines = text.splitlines()[:-1]  # the count line
        self.assertEqual(len(lines), 4 + len(names), text)
        self.assertEqual({len(line) for line in lines}, {len(lines[0])}, text)
        for escaped in ("we\\u200bb", "red\\x1b[31m", "a\\u202etxt.exe",
                        "x\\u2028y\\U000e0041"):
            self.assertIn(f"│ {escaped} ", text)
        for raw in ("\u200b", "\x1b", "\u202e", "\u2028", "\U000e0041"):
            self.assertNotIn(raw, text)
        self.assertEqual(self.run_qm("secrets", "ls").out, text)


class CronTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def test_create_ls_rm(self):
        (self.work / "input.bin").write_bytes(b"\x00\x01{}")
        result = self.run_qm("cron", "create", "app", "-s", "0 * * * *", "--input-file", "input.bin")
        self.assertQm(result, 0, "Cron schedule created for 'app': cron_0001\n", "")
        self.assertEqual(self.fake.last("POST", CRON.format(app="app")).json(),
                         {"cron_expression": "0 * * * *",
                          "input_base64": base64.b64encode(b"\x00\x01{}").decode()})
        self.fake.account.add_schedule("app", "*/5 * * * *", enabled=False,
                                       last_fired_at_ms=1700000000000)

        result = self.run_qm("app", "cron", "ls", "app")
        expected = table(["ID", "Expression", "Next Run (UTC)", "Last Run (UTC)", "Status"], [
            ["cron_0001", "0 * * * *", "2026-01-01 01:00:00 UTC", "never", "active"],
            ["cron_0002", "*/5 * * * *", "2026-01-01 01:00:00 UTC", "2023-11-14 22:13:20 UTC",
             "disabled"],
        ]) + "2 schedules\n"
        self.assertQm(result, 0, expected, "")

        self.assertQm(self.run_qm("cron", "rm", "app", "cron_0001"), 0,
                      "Cron schedule 'cron_0001' deleted from 'app'\n", "")
        self.assertQm(self.run_qm("cron", "rm", "app", "cron_0001"), 1, "",
                      "Error: schedule cron_0001 not found\n")
        self.assertQm(self.run_qm("cron", "ls", "other"), 0, "no cron schedules found for 'other'\n", "")

    def test_an_input_file_may_be_a_pipe(self):
        qm = shlex.join(self.qm_argv())
        for name, argv, stdin in [
                ("<(...)", ["bash", "-c", qm + " app cron create app -s '0 * * * *' --input-file <(echo '{}')"],
                 None),
                ("/dev/stdin", self.qm_argv("cron", "create", "app", "-s", "0 * * * *", "--input-file",
                                            "/dev/stdin"), b"{}\n")]:
            with self.subTest(name):
                result = self.run_program(argv, stdin=stdin)
                self.assertEqual((result.status, result.err), (0, ""))
                self.assertEqual(self.fake.last("POST", CRON.format(app="app")).json()["input_base64"],
                                 base64.b64encode(b"{}\n").decode())

    def test_dev_null_is_the_empty_input(self):
        # As an empty file is; an endless device is read no further than the limit.
        (self.work / "empty").write_bytes(b"")
        for path in ("empty", "/dev/null"):
            with self.subTest(path):
                result = self.run_qm("cron", "create", "app", "-s", "0 * * * *", "--input-file", path)
                self.assertEqual((result.status, result.err), (0, ""))
                self.assertEqual(self.fake.last("POST", CRON.format(app="app")).json()["input_base64"], "")
        self.fake.clear_requests()
        result = self.run_qm("cron", "create", "app", "-s", "0 * * * *", "--input-file", "/dev/zero")
        self.assertEqual(result.err, "Error: could not read input file '/dev/zero': larger than 1 MiB\n")
        self.assertNotEqual(result.status, 0)
        self.assertEqual(self.fake.requests_to("POST", CRON.format(app="app")), [])


class FileSystemsTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def test_create_ls_rm(self):
        self.assertQm(self.run_qm("fs", "ls"), 0, "No file systems found.\n", "")
        self.assertQm(self.run_qm("fs", "ls", "--json"), 0, "[]\n", "")
        self.assertQm(self.run_qm("fs", "create", "--name", "data", "-d", "training data"), 0,
                      "Created file system 'data' (file_system_0001).\n", "")
        self.assertEqual(self.fake.last("POST", FILE_SYSTEMS).json(),
                         {"name": "data", "description": "training data"})
        result = self.run_qm("fs", "create", "--name", "logs", "--json")
        self.assertQm(result, 0, json.dumps({
            "id": "file_system_0002", "name": "logs", "description": None, "region": "us-east-1",
            "status": "ready", "createdAt": "2026-01-01T00:00:00Z",
            "updatedAt": "2026-01-01T00:00:00Z"}, indent=2) + "\n", "")

        expected = table(["Name", "ID", "Region", "Status"], [
            ["data", "file_system_0001", "us-east-1", "ready"],
            ["logs", "file_system_0002", "us-east-1", "ready"],
        ]) + "2 file systems\n"
        self.assertQm(self.run_qm("fs", "ls"), 0, expected, "")

        self.assertQm(self.run_qm("fs", "rm", "file_system_0001"), 0,
                      "Deleted file system 'file_system_0001'.\n", "")
        self.assertQm(self.run_qm("fs", "rm", "a/b"), 1, "",
                      "Error: Server error: 404 Not Found - {\"message\": \"file system a/b not found\"}\n")
        self.assertEqual(self.fake.last("DELETE").path, FILE_SYSTEMS + "/a%2Fb")

    def test_pages_and_a_repeating_link(self):
        for i in range(101):
            self.fake.account.add_file_system(f"fs{i:03d}")
        result = self.run_qm("fs", "ls")
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.out.endswith("101 file systems\n"))
        self.fake.script("GET", FILE_SYSTEMS, json_reply(
            {"items": [{"id": "x"}], "pagination": {"next": "https://elsewhere.example/loop"}}))
        self.fake.script("GET", "/loop", json_reply(
            {"items": [{"id": "y"}], "pagination": {"next": "/loop"}}))
        self.assertQm(self.run_qm("fs", "ls"), 1, "",
                      "Error: failed to list file systems: exceeded pagination limit of 10000 pages\n")
        self.assertEqual(len(self.fake.requests_to("GET", "/loop")), 1)


class SshKeysTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def test_add_ls_rm(self):
        (self.work / "id.pub").write_text(PUBLIC_KEY + "\n")
        result = self.run_qm("ssh-keys", "add", "id.pub", "--name", "  laptop ")
        key = self.fake.account.ssh_keys[0]
        self.assertQm(result, 0, f"registered {key.id}\n  name        laptop\n"
                                 f"  type        ssh-ed25519\n  fingerprint {key.fingerprint}\n", "")
        self.assertEqual(self.fake.last("POST", SSH_KEYS).json(),
                         {"name": "laptop", "publicKey": PUBLIC_KEY})
        self.assertQm(self.run_qm("ssh-keys", "add", PUBLIC_KEY, "-n", "again"), 1, "",
                      f"Error: this ssh key is already registered: a key with fingerprint "
                      f"{key.fingerprint} exists\n")

        result = self.run_qm("sbx", "ssh", "keys", "ls")
        self.assertQm(result, 0, table(
            ["ID", "Name", "Type", "Fingerprint", "Created", "Last Used"],
            [[key.id, "laptop", "ssh-ed25519", key.fingerprint, "2026-01-01T00:00:00Z", "-"]])
            + "1 ssh key\n", "")

        self.assertQm(self.run_qm("ssh-keys", "rm", "laptop"), 0, "removed 1 ssh key\n", "")
        self.assertEqual(self.fake.account.ssh_keys, [])
        self.assertQm(self.run_qm("ssh-keys", "ls"), 0, "no ssh keys registered\n", "")

    def test_what_a_key_argument_names(self):
        # PUBLIC_KEY names a key file only where there is a regular file to read: anything that
        # is no file is the key's own text, never waited on; a kernel file (the environment,
        # say) is refused rather than sent.
        os.mkfifo(self.work / "fifo")
        long_key = "ssh-rsa " + "A" * 700 + " me@host"  # too long to be a path
        for given in (".", "fifo", "/dev/null", long_key):
            with self.subTest(given=given[:12]):
                self.fake.clear_requests()
                self.run_qm("ssh-keys", "add", "-n", "k", "--", given, timeout=30)
                self.assertEqual(self.fake.last("POST", SSH_KEYS).json()["publicKey"], given)
        self.fake.clear_requests()
        result = self.run_qm("ssh-keys", "add", "-n", "k", "/proc/self/environ",
                             env={"SOME_SECRET": "hunter2"})
        self.assertQm(result, 1, "", "Error: failed to read /proc/self/environ: a kernel file: "
                                     "its size does not tell what it holds\n")
        self.assertEqual(self.fake.requests_to("POST", SSH_KEYS), [])

    def test_private_key_refused_with_nothing_sent(self):
        (self.work / "id_ed25519").write_text(PRIVATE_KEY)
        for given in ("id_ed25519", PRIVATE_KEY):
            with self.subTest(given=given[:12]):
                result = self.run_qm("ssh-keys", "add", "-n", "oops", "--", given)
                self.assertEqual((result.status, result.out), (1, ""))
                self.assertIn("private key", result.err)
                self.assertIn(".pub", result.err)
                self.assertNotIn("b3BlbnNzaC1rZXk", result.err)
        self.assertEqual(self.fake.requests_to("POST", SSH_KEYS), [])

    def test_rm_failures(self):
        self.fake.account.add_ssh_key("a", PUBLIC_KEY)
        self.assertQm(self.run_qm("ssh-keys", "rm", "nobody"), 1, "",
                      "Error: no ssh key matches \"nobody\"\n")
        self.fake.script("DELETE", SSH_KEYS + "/{id}", Reply(status=503))
        self.assertQm(self.run_qm("ssh-keys", "rm", "a"), 1, "",
                      "Error: platform server error (503) on ssh-keys request\n")
        self.assertEqual(self.run_qm("ssh-keys", "rm").status, 2)
