"""qm git: repositories, branches, refs, the operation log, token and url, against the fake
artifact storage, output byte for byte."""

import base64
import json
import unittest

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, DEFAULT_TOKEN, QmTestCase

OID_A = "a" * 40
OID_B = "b" * 40


def table(header: list[str], rows: list[list[str]]) -> str:
    """The list commands' table (ASCII cells only) and its trailing newline."""
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]

    def line(left: str, fill: str, mid: str, right: str) -> str:
        return left + mid.join(fill * (w + 2) for w in widths) + right + "\n"

    def row(cells: list[str]) -> str:
        return "│" + "┆".join(f" {c.ljust(w)} " for c, w in zip(cells, widths)) + "│\n"

    out = line("┌", "─", "┬", "┐") + row(header) + line("╞", "═", "╪", "╡")
    out += "".join(row(r) for r in rows)
    return out + line("└", "─", "┴", "┘")


def pretty(doc) -> str:
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


class GitTestCase(QmTestCase):
    def setUp(self):
        super().setUp()
        self.use_pat()
        self.git = self.fake.git

    def remote(self, repo: str, project: str = DEFAULT_PROJECT) -> str:
        return f"{self.api_url}/{project}/{repo}"

    def basic_of(self, req) -> tuple[str, str]:
        auth = req.header("Authorization")
        self.assertTrue(auth.startswith("Basic "), auth)
        user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
        return user, password

    def mints(self):
        return self.fake.requests_to("POST", "/artifact-storage/v1/token")


class TableHelperTest(unittest.TestCase):
    def test_matches_the_drawn_form(self):
        self.assertEqual(table(["Ref", "OID"], [["refs/heads/main", "ab"]]), (
            "┌─────────────────┬─────┐\n"
            "│ Ref             ┆ OID │\n"
            "╞═════════════════╪═════╡\n"
            "│ refs/heads/main ┆ ab  │\n"
            "└─────────────────┴─────┘\n"))


class RepoCommandsTest(GitTestCase):
    def test_ls_table_json_and_empty(self):
        self.assertQm(self.run_qm("git", "ls"), 0, stdout="no repos found\n", stderr="")
        self.assertQm(self.run_qm("git", "ls", "--json"), 0, stderr="",
                      stdout='{\n  "project": "proj-1",\n  "repos": []\n}\n')
        self.git.add_repo(DEFAULT_PROJECT, "demo")
        self.assertQm(self.run_qm("git", "list"), 0, stderr="", stdout=(
            table(["Name", "Default Branch", "Status"], [["demo", "main", "active"]]) + "1 repos\n"))
        self.git.add_repo(DEFAULT_PROJECT, "other", default_branch="dev", status="readonly")
        self.git.add_repo("proj-2", "elsewhere")
        self.assertQm(self.run_qm("git", "repos", "ls"), 0, stderr="", stdout=(
            table(["Name", "Default Branch", "Status"],
                  [["demo", "main", "active"], ["other", "dev", "readonly"]]) + "2 repos\n"))
        self.assertQm(self.run_qm("git", "ls", "--json"), 0, stderr="", stdout=pretty({
            "project": "proj-1",
            "repos": [
                {"name": "demo", "full_name": "proj-1/demo", "default_branch": "main", "status": "active"},
                {"name": "other", "full_name": "proj-1/other", "default_branch": "dev", "status": "readonly"},
            ]}))
        # A project-wide credential, sent as Basic; the platform credential never reaches Git.
        mint = self.mints()[-1]
        self.assertEqual(mint.body, b"{}")
        self.assertEqual(mint.bearer, DEFAULT_TOKEN)
        self.assertEqual(mint.header("X-Forwarded-Organization-Id"), DEFAULT_ORG)
        self.assertEqual(mint.header("X-Forwarded-Project-Id"), DEFAULT_PROJECT)
        listing = self.fake.last("GET", "/project/proj-1/repos")
        self.assertIsNone(listing.header("X-Forwarded-Project-Id"))
        cred = self.git.credentials[list(self.git.credentials)[-1]]
        self.assertEqual(self.basic_of(listing), (cred.username, cred.token))
        self.assertEqual(cred.pattern, "*")


class ListingsTest(GitTestCase):
    def setUp(self):
        super().setUp()
        self.repo = self.git.add_repo(DEFAULT_PROJECT, "demo", branches={"main": OID_A, "feature/x": OID_B},
                                      tags={"v1": OID_A})

    def test_operation_log(self):
        self.repo.operations.clear()
        self.git.add_operation(DEFAULT_PROJECT, "demo", kind="push", at_secs=1765700000,
                               refs=[{"name": "a", "old": None, "new": "x"}] * 3, network="n1", future="ignored")
        self.git.add_operation(DEFAULT_PROJECT, "demo", kind="gc", at_secs=42)
        env = {"QUILLMARSH_GIT_TOKEN": self.git.admin_token}
        self.assertQm(self.run_qm("git", "ops", "demo", env=env), 0, stderr="", stdout=table(
            ["Op ID", "Kind", "Actor", "Refs", "Time"],
            [["op-0001", "push", "x-git-token", "3", "1765700000"],
             ["op-0002", "gc", "x-git-token", "0", "42"]]))
        req = self.fake.last("GET", "/project/proj-1/repos/demo/admin/operations")
        self.assertEqual(self.basic_of(req), ("t", self.git.admin_token))
        self.assertEqual(self.mints(), [])

        result = self.run_qm("git", "op", "ls", "demo", "--git-token", self.git.admin_token, "--json")
        self.assertEqual((result.status, result.err), (0, ""))
        ops = [dict(op) for op in self.repo.operations]
        for op in ops:
            op.pop("future", None)
        self.assertEqual(result.out, pretty({"repo": "demo", "operations": ops}))
        self.assertIn('"network": null', result.out)

        self.repo.operations.clear()
        self.assertQm(self.run_qm("git", "ops", "demo", env=env), 0, stderr="", stdout="no operations found\n")
        self.assertQm(self.run_qm("git", "ops", "demo", "--git-username", "root", "--git-token", "nope"), 1,
                      stdout="", stderr="Error: authentication failed. set QUILLMARSH_API_KEY or run 'qm login'.\n")
        self.fake.script("GET", "/project/proj-1/repos/demo/admin/operations", json={"repo": "demo"})
        result = self.run_qm("git", "ops", "demo", env=env)
        self.assertEqual(result.status, 1)
        self.assertIn("missing field `operations`", result.err)
        self.assertNotIn(self.git.admin_token, result.err)

    def test_ops_needs_a_token(self):
        result = self.run_qm("git", "ops", "demo")
        self.assertEqual(result.status, 2)
        self.assertIn("--git-token", result.err)
        self.assertEqual(self.fake.requests, [])


class TokenAndUrlTest(GitTestCase):
    def test_token_text_and_json(self):
        result = self.run_qm("git", "token")
        self.assertEqual((result.status, result.err), (0, ""))
        cred = self.git.credentials[list(self.git.credentials)[-1]]
        self.assertEqual(result.out, (
            "project: proj-1\nrepo: *\nusername: x-git-token\n"
            f"password: {cred.token}\nexpires: {self.git.expires_at}\nscopes: repo:admin, git:read, git:write\n"))
        result = self.run_qm("git", "token", "--repo", "demo")
        cred = self.git.credentials[list(self.git.credentials)[-1]]
        self.assertEqual((result.status, result.err), (0, ""))
        self.assertEqual(result.out, (
            "project: proj-1\nrepo: demo\nusername: x-git-token\n"
            f"password: {cred.token}\nexpires: {self.git.expires_at}\nscopes: git:read, git:write\n"
            f"\nRemote URL\n  {self.remote('demo')}\n\nUse this credential with Git or SDK clients\n"
            "  username: x-git-token\n  password: the token above\n"))
        self.assertEqual(json.loads(self.mints()[-1].body), {"repo": "demo"})
        result = self.run_qm("git", "token", "--repo", "demo", "--json")
        cred = self.git.credentials[list(self.git.credentials)[-1]]
        self.assertQm(result, 0, stderr="", stdout=pretty({
            "token": cred.token, "tokenType": "git", "expiresAt": self.git.expires_at,
            "gitUsername": "x-git-token", "repoPattern": "demo", "scopes": ["git:read", "git:write"]}))

    def test_token_minting_failure_keeps_the_library_words(self):
        self.fake.script("POST", "/artifact-storage/v1/token", status=403, body="not yours")
        self.assertQm(self.run_qm("git", "token"), 1, stdout="",
                      stderr="Error: Authorization failed: not yours\n")

    def test_api_key_sends_no_forwarded_ids(self):
        self.write_credentials(token=None)
        self.fake.auth.add_api_key("sk-key", organization_id="org-1", project_id="proj-1")
        result = self.run_qm("git", "token", "--json", env={"QUILLMARSH_API_KEY": "sk-key"})
        self.assertEqual(result.status, 0, result.err)
        mint = self.mints()[-1]
        self.assertEqual(mint.bearer, "sk-key")
        self.assertIsNone(mint.header("X-Forwarded-Organization-Id"))
        self.assertIsNone(mint.header("X-Forwarded-Project-Id"))

    def test_url(self):
        self.assertQm(self.run_qm("git", "url", "my repo"), 0, stderr="",
                      stdout=f"{self.remote('my%20repo')}\n")
        self.assertEqual(self.fake.requests_to(None, "/artifact-storage/v1/token"), [])

    def test_debug_report_never_shows_the_credentials(self):
        self.git.add_repo(DEFAULT_PROJECT, "demo")
        self.fake.script("GET", "/project/proj-1/repos/demo/refs", status=502, body="bad gateway")
        result = self.run_qm("--debug", "git", "refs", "demo")
        self.assertEqual(result.status, 1)
        self.assertIn("Debug info:", result.err)
        for cred in self.git.credentials.values():
            self.assertNotIn(cred.token, result.err)
            self.assertNotIn(base64.b64encode(f"{cred.username}:{cred.token}".encode()).decode(), result.err)
        self.assertNotIn(DEFAULT_TOKEN, result.err)


if __name__ == "__main__":
    unittest.main()
