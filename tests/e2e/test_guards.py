"""The guards before commands that need a credential (ssh-keys) or a project (secrets)."""

import unittest

from qmtest import DEFAULT_TOKEN, QmTestCase

NEED_PROJECT = ("Organization and project IDs are required for this command.\n"
                "Running initialization flow to set up your project...\n\n")
NOT_LOGGED_IN = "It seems like you're not logged in. Let's log you in...\n\n"
GUARD_ERRORS = (
    "Organization and project configuration missing",
    "API key is set but could not determine",
    "Authentication failed. Please try running",
    "Login cancelled.",
)
ACCOUNT_PATHS = ("/platform/v1/organizations", "/platform/v1/keys/introspect",
                 "/platform/cli/login/start")


class GuardCase(QmTestCase):
    def assertGuardPassed(self, result) -> None:
        # What follows the guard is the command's own business; the guard itself must not
        # have failed.
        for text in GUARD_ERRORS:
            self.assertNotIn(text, result.err)

    def account_requests(self):
        # The guard's own requests; the secrets command's listing is not one of them.
        return [r for r in self.fake.requests
                if r.path.startswith(ACCOUNT_PATHS) and "/secrets" not in r.path]


class GuardTest(GuardCase):
    def test_complete_context_passes_quietly(self):
        self.use_pat()
        result = self.run_qm("secrets", "ls")
        self.assertGuardPassed(result)
        self.assertNotIn(NEED_PROJECT, result.err)
        self.assertEqual(self.account_requests(), [])

    def test_empty_ids_count_as_present(self):
        self.use_pat(organization=None, project=None)
        result = self.run_qm("--organization", "", "--project", "", "secrets", "ls")
        self.assertGuardPassed(result)
        self.assertNotIn(NEED_PROJECT, result.err)
        self.assertEqual(self.account_requests(), [])

    def test_token_without_project_runs_the_setup(self):
        self.use_pat(organization=None, project=None)
        result = self.run_qm("secrets", "ls")
        self.assertGuardPassed(result)
        self.assertTrue(result.err.startswith(
            NEED_PROJECT + "initializing QuillMarsh configuration...\n\n"
            "found organization: Acme (org-1)\n\n"
            "found project: Main (proj-1)\n\n"
            f"configuration saved to {self.work.resolve()}/.quillmarsh/config.toml\n"), result.err)
        self.assertEqual(self.read_toml(self.work / ".quillmarsh" / "config.toml"),
                         {"organization": "org-1", "project": "proj-1"})
        self.assertEqual(self.fake.last("GET", "/platform/v1/organizations").bearer, DEFAULT_TOKEN)

    def test_failed_setup_ends_the_command(self):
        self.use_pat(organization="org-1", project=None)
        self.fake.auth.organizations = []
        result = self.run_qm("secrets", "ls")
        self.assertQm(result, 1, stdout="", stderr=(
            NEED_PROJECT + "initializing QuillMarsh configuration...\n\n"
            "no organizations found. create one at your QuillMarsh dashboard first.\n"))
        self.assertFalse((self.work / ".quillmarsh").exists())

    def test_setup_saves_nothing_through_a_link_out_of_the_project(self):
        # A repository's .quillmarsh that leads out (git makes links as the user): the guard's
        # set-up refuses before it asks anything, names the link, and the command ends.
        self.use_pat(organization=None, project=None)
        (self.work / ".git").mkdir()
        elsewhere = self.home / ".cargo"
        elsewhere.mkdir()
        (self.work / ".quillmarsh").symlink_to(elsewhere)
        root = self.work.resolve()
        result = self.run_qm("secrets", "ls")
        self.assertQm(result, 1, stdout="", stderr=(
            NEED_PROJECT + f"Cannot save configuration: '{root}/.quillmarsh' is a link to "
            f"'{elsewhere}', outside the project '{root}'\n"))
        self.assertEqual(list(elsewhere.iterdir()), [])
        self.assertFalse((self.work / ".gitignore").exists())
        self.assertEqual(self.account_requests(), [])

    def test_api_key_scope(self):
        self.fake.auth.add_api_key("key-full")
        self.fake.auth.add_api_key("key-no-project", project_id=None)
        env = {"QUILLMARSH_API_KEY": "key-full"}
        result = self.run_qm("secrets", "ls", env=env)
        self.assertGuardPassed(result)
        self.assertEqual([r.path for r in self.account_requests()],
                         ["/platform/v1/keys/introspect"])

        result = self.run_qm("secrets", "ls", env={"QUILLMARSH_API_KEY": "key-no-project"})
        self.assertQm(result, 1, stdout="", stderr=(
            "Error: API key is set but could not determine organization and project. Please "
            "check your API key or provide --organization and --project flags.\n"))

        result = self.run_qm("--project", "p-opt", "secrets", "ls",
                             env={"QUILLMARSH_API_KEY": "key-no-project"})
        self.assertGuardPassed(result)

    def test_api_key_wins_over_token(self):
        self.use_pat(organization=None, project=None)
        self.fake.auth.script_introspect(401)
        result = self.run_qm("secrets", "ls", env={"QUILLMARSH_API_KEY": "bad"})
        self.assertQm(result, 1, stdout="", stderr=(
            "Error: The QuillMarsh API key is not valid. Please supply a valid API key with "
            "--api-key, or run `qm login`.\n"))
        self.assertEqual([r.path for r in self.account_requests()],
                         ["/platform/v1/keys/introspect"])

    def test_ssh_keys_need_only_a_credential(self):
        self.use_pat(organization=None, project=None)
        result = self.run_qm("ssh-keys", "ls")
        self.assertGuardPassed(result)
        self.assertNotIn(NEED_PROJECT, result.err)
        self.assertEqual(self.account_requests(), [])


class GuardLoginTest(GuardCase):
    def setUp(self) -> None:
        super().setUp()
        self.urls = self.fake_browser()

    def test_login_then_setup(self):
        result = self.run_qm("secrets", "ls")
        self.assertGuardPassed(result)
        self.assertTrue(result.err.startswith(NOT_LOGGED_IN + "we're going to open"), result.err)
        self.assertIn("login successful!\n\nNo organization and project configuration found.",
                      result.err)
        self.assertEqual(self.read_credentials(),
                         {self.api_url: {"token": self.fake.auth.access_token}})
        self.assertEqual(self.read_toml(self.work / ".quillmarsh" / "config.toml"),
                         {"organization": "org-1", "project": "proj-1"})
        self.assertEqual(len(self.urls.read_text().splitlines()), 1)

    def test_login_errors_end_the_command(self):
        self.fake.auth.script_poll("expired")
        result = self.run_qm("ssh-keys", "ls")
        self.assertEqual(result.status, 1)
        self.assertTrue(result.err.startswith(NOT_LOGGED_IN))
        self.assertTrue(result.err.endswith(
            "Login request expired.\n"
            "Error: login request has expired. run 'qm login' to start a new one.\n"), result.err)
        self.assertFalse(self.credentials_path.exists())

    def test_login_without_project_fails_the_project_guard(self):
        # Two organizations need a choice, which cannot be made without a terminal.
        self.fake.auth.add_organization("org-2", "Second", [])
        result = self.run_qm("secrets", "ls")
        self.assertEqual(result.status, 1)
        self.assertTrue(result.err.endswith(
            "\nYou can run 'qm init' later to complete the setup.\n"
            "Error: Organization and project configuration missing. Please run 'qm init'.\n"),
            result.err)
        self.assertIn(self.api_url, self.read_credentials())


class InvalidApiHostTest(GuardCase):
    def test_api_host_that_is_no_valid_name_is_refused_before_any_request(self):
        # The sandbox addresses would otherwise fall back to the hosted default, with the
        # credential; a joiner between two Latin letters is no valid international name.
        api_url = "http://api.a\u200db.test"
        self.write_credentials(api_url=api_url, organization="o", project="p")
        for args in (["sbx", "ls"], ["secrets", "ls"], ["ssh-keys", "ls"]):
            with self.subTest(args=args):
                result = self.run_qm(*args, env={"QUILLMARSH_API_URL": api_url + "/"})
                self.assertQm(result, 1, b"", (
                    f"Error: invalid API URL {api_url}: the host name 'api.a\u200db.test' is "
                    "not a valid international domain name\n").encode())
        self.assertEqual(self.fake.requests, [])


if __name__ == "__main__":
    unittest.main()
