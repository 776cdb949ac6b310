"""qm init: choosing the project root, the organization and the project."""

import os
import stat
import time
import unittest
from pathlib import Path

from qmtest import DEFAULT_TOKEN, QmTestCase, Reply, json_reply

CLOSING = ("\nYou can now use QuillMarsh commands in this project without specifying "
           "--organization and --project flags.\n")
NO_MARKERS = "Using current directory (no project markers found)"


def saved(root: Path) -> str:
    return f"configuration saved to {root}/.quillmarsh/config.toml\n" + CLOSING


class InitTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.root = self.work.resolve()
        self.config = self.root / ".quillmarsh" / "config.toml"

    def test_no_confirm_with_one_organization_and_project(self):
        self.use_pat()
        (self.work / ".git").mkdir()
        (self.work / ".gitignore").write_text("node_modules/\n# keep\n*.pyc")
        result = self.run_qm("init", "--no-confirm")
        self.assertQm(result, 0, stdout="", stderr=(
            f"using project root: {self.root} (Found .git directory)\n"
            "initializing QuillMarsh configuration...\n\n"
            "found organization: Acme (org-1)\n\n"
            "found project: Main (proj-1)\n\n" + saved(self.root)))
        self.assertEqual(self.read_toml(self.config), {"organization": "org-1", "project": "proj-1"})
        self.assertEqual(stat.S_IMODE(self.config.stat().st_mode), 0o600)
        self.assertEqual((self.work / ".gitignore").read_text().splitlines(),
                         ["node_modules/", "# keep", "*.pyc", ".quillmarsh/"])
        # The set-up's own requests: the token alone, none of the command line's headers.
        paths = [r.path for r in self.fake.requests]
        self.assertEqual(paths, ["/platform/v1/organizations",
                                 "/platform/v1/organizations/org-1/projects"])
        for req in self.fake.requests:
            self.assertEqual(req.bearer, DEFAULT_TOKEN)
            self.assertIsNone(req.header("traceparent"))
            self.assertIsNone(req.header("X-Forwarded-Organization-Id"))
            self.assertNotIn("Quillmarsh", req.header("User-Agent") or "")

    def test_without_terminal_says_what_to_use_instead(self):
        self.use_pat()
        result = self.run_qm("init")
        self.assertQm(result, 1, stdout="", stderr=(
            f"Detected project root: {self.root}\nReason: {NO_MARKERS}\n"
            "qm init needs a terminal to confirm the project root; use --no-confirm to take the "
            "detected root, or --directory DIR to name it\n"))
        self.assertEqual(self.fake.requests, [])

    def test_specified_directory(self):
        self.use_pat()
        other = self.tmp / "other"
        other.mkdir()
        result = self.run_qm("init", "-d", "../other")
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.err.startswith(f"using specified directory: {other.resolve()}\n"))
        self.assertTrue((other / ".quillmarsh" / "config.toml").exists())

        # A regular file passes as the root; the settings directory cannot be made below it.
        plain = self.tmp / "plain"
        plain.write_text("x")
        result = self.run_qm("init", "-d", str(plain))
        self.assertEqual(result.status, 1)
        self.assertTrue(result.err.startswith(f"using specified directory: {plain.resolve()}\n"))
        self.assertTrue(result.err.endswith(
            f"Error: IO error: cannot create the folder {plain.resolve()}/.quillmarsh: "
            "Not a directory (os error 20)\n"), result.err)
        self.assertEqual(plain.read_text(), "x")

        # Each failing step reports the system's own error.
        for directory in [str(self.tmp / "nowhere"), "", str(plain / "below")]:
            with self.subTest(directory=directory):
                err = ("Not a directory (os error 20)" if directory.endswith("below")
                       else "No such file or directory (os error 2)")
                missing = self.run_qm("init", "--directory", directory)
                self.assertQm(missing, 1, stdout="", stderr=f"Error: IO error: {err}\n")

    def test_existing_configuration_is_kept(self):
        self.write_project_settings(organization="org-x", project="proj-x")
        for args in (["init", "-y"], ["init", "-d", str(self.tmp)]):
            with self.subTest(args=args):
                result = self.run_qm(*args)
                self.assertEqual(result.status, 0, result.err)
                self.assertTrue(result.err.endswith(
                    "local configuration already exists in .quillmarsh/config.toml\n"), result.err)
        self.assertEqual(self.fake.requests, [])
        self.assertFalse((self.tmp / ".quillmarsh").exists())

    def test_partial_configuration_is_completed(self):
        # The set-up puts its two keys in and keeps every other.
        self.use_pat()
        for settings in ({"quillmarsh": {"apikey": "k"}, "organization": "org-old",
                          "dovecrag": {"namespace": "ns"}},
                         {"organization": 5, "project": "proj-old"}):
            with self.subTest(settings=settings):
                self.write_project_settings(settings)
                result = self.run_qm("init", "-y")
                self.assertEqual(result.status, 0, result.err)
                self.assertTrue(result.err.startswith(
                    f"using project root: {self.root} (Found existing .quillmarsh/config.toml)\n"))
                self.assertEqual(self.read_toml(self.config),
                                 {**settings, "organization": "org-1", "project": "proj-1"})

    def test_settings_of_the_named_directory_are_kept(self):
        # Run from a folder without settings, for a directory that has them: the file there
        # is complete and stays as it is.
        self.use_pat()
        other = self.tmp / "other"
        config = self.write_project_settings({"dovecrag": {"namespace": "ns"}}, root=other,
                                             organization="org-x", project="proj-x")
        before = config.read_text()
        result = self.run_qm("init", "--directory", str(other))
        self.assertQm(result, 0, "", (
            f"using specified directory: {other}\n"
            f"local configuration already exists in {config}\n"))
        self.assertEqual(config.read_text(), before)
        self.assertEqual(self.fake.requests, [])

    def test_settings_that_cannot_be_read_are_left_alone(self):
        self.use_pat()
        cases = [
            ("not TOML", "project = proj-1\n[quillmarsh]\napi_url = \"https://kept\"\n",
             "it is not valid TOML (TOML parse error at line 1, column 11: "),
            ("not UTF-8", 'apikey = "caf\udce9"\n', "it is not UTF-8"),
        ]
        for name, text, why in cases:
            with self.subTest(name):
                self.config.parent.mkdir(exist_ok=True)
                self.config.write_bytes(text.encode("utf-8", "surrogateescape"))
                before = self.config.read_bytes()
                result = self.run_qm("init", "-y")
                self.assertEqual(result.status, 1, result.err)
                head = (f"using project root: {self.root} (Found existing "
                        f".quillmarsh/config.toml)\n{self.config} was left as it is: {why}")
                self.assertTrue(result.err.startswith(head), result.err)
                self.assertTrue(result.err.endswith("; fix or move it, then run 'qm init' again\n"),
                                result.err)
                self.assertEqual(self.config.read_bytes(), before)
                self.assertEqual(self.fake.requests, [])

    def test_gitignore_that_cannot_be_read_is_left_alone(self):
        # A FIFO would hang the run and a device would fill the memory: neither is read.
        self.use_pat()
        gitignore = self.work / ".gitignore"
        for what in ("fifo", "/dev/zero"):
            with self.subTest(what):
                if what == "fifo":
                    os.mkfifo(gitignore)
                else:
                    gitignore.symlink_to(what)
                try:
                    result = self.run_qm("init", "-y", timeout=30)
                    self.assertQm(result, 0, "", f"using project root: {self.root} "
                                  f"({NO_MARKERS})\ninitializing QuillMarsh configuration...\n\n"
                                  "found organization: Acme (org-1)\n\n"
                                  "found project: Main (proj-1)\n\n" + saved(self.root))
                    self.assertEqual(gitignore.is_symlink(), what != "fifo")
                finally:
                    gitignore.unlink()
                    self.config.unlink(missing_ok=True)

    def test_links_stay_and_leftovers_go(self):
        # A linked settings file (a dotfiles checkout) stays a link and its target gets the
        # change; the temporary files of saves killed more than a day ago go. A linked
        # .gitignore is the repository's own, and git reads no .gitignore through a link: it is
        # left as it is.
        self.use_pat()
        (self.work / ".git").mkdir()
        dotfiles = self.tmp / "dotfiles"
        dotfiles.mkdir()
        (dotfiles / "config.toml").write_text('[quillmarsh]\napikey = "k"\n')
        (dotfiles / "gitignore").write_text("build/\n")
        self.config.parent.mkdir()
        self.config.symlink_to(dotfiles / "config.toml")
        (self.work / ".gitignore").symlink_to(dotfiles / "gitignore")
        leftovers = [self.config.parent / ".config.toml.qm-0123abcd",
                     dotfiles / ".config.toml.qm-4567cdef"]
        young = dotfiles / ".config.toml.qm-00000000"  # may be a save under way
        for path in [*leftovers, young]:
            path.write_text("old")
            age = 600 if path == young else 2 * 86400
            os.utime(path, (time.time() - age,) * 2)
        result = self.run_qm("init", "-y")
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(self.config.is_symlink())
        self.assertEqual(self.read_toml(dotfiles / "config.toml"), {
            "quillmarsh": {"apikey": "k"}, "organization": "org-1", "project": "proj-1"})
        self.assertTrue((self.work / ".gitignore").is_symlink())
        self.assertEqual((dotfiles / "gitignore").read_text(), "build/\n")
        self.assertEqual([p for p in leftovers if p.exists()], [])
        self.assertTrue(young.exists())

    def test_settings_folder_is_private_under_any_umask(self):
        self.use_pat()
        result = self.run_program(["sh", "-c", 'umask 000; exec "$0" "$@"',
                                   *self.qm_argv("init", "-y")])
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(stat.S_IMODE(self.config.parent.stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(self.config.stat().st_mode), 0o600)

    def test_no_credentials(self):
        result = self.run_qm("init", "-y", env={"QUILLMARSH_API_KEY": "key"})
        self.assertQm(result, 1, stdout="", stderr=(
            f"using project root: {self.root} ({NO_MARKERS})\n"
            "no valid credentials found. please run 'qm login' first.\n"))
        self.assertEqual(self.fake.requests, [])

    def test_token_option_wins_over_credentials(self):
        self.use_pat()
        result = self.run_qm("--pat", "pat-option", "init", "-y")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.fake.last("GET", "/platform/v1/organizations").bearer, "pat-option")

    def test_list_replies(self):
        self.use_pat()
        orgs = "/platform/v1/organizations"
        projects = "/platform/v1/organizations/{org}/projects"
        head = (f"using project root: {self.root} ({NO_MARKERS})\n"
                "initializing QuillMarsh configuration...\n\n")
        org_found = "found organization: Acme (org-1)\n\n"
        cases = [
            ("201", orgs, Reply(status=201, body=b'{"items": []}'), 1, head
             + "could not fetch organizations (HTTP 201 Created). run 'qm login' to "
               "re-authenticate.\n"),
            ("401 projects", projects, Reply(status=401, body=b"{}"), 1, head + org_found
             + "could not fetch projects (HTTP 401 Unauthorized). run 'qm login' to "
               "re-authenticate.\n"),
            ("items object", orgs, json_reply({"items": {"id": "o"}}), 1,
             head + "Error: unexpected response from server\n"),
            ("empty", orgs, json_reply({"items": []}), 1, head
             + "no organizations found. create one at your QuillMarsh dashboard first.\n"),
            ("no projects", projects, json_reply({"items": []}), 1, head + org_found
             + "no projects found in this organization. create one at your QuillMarsh "
               "dashboard first.\n"),
            ("unnamed", orgs, json_reply({"items": [{"id": "org-1", "name": 7}]}), 0, head
             + "found organization: unknown (org-1)\n\nfound project: Main (proj-1)\n\n"
             + saved(self.root)),
        ]
        for name, path, reply, status, stderr in cases:
            with self.subTest(name):
                rule = self.fake.script("GET", path, reply)
                result = self.run_qm("init", "-y")
                rule.cancel()
                self.assertQm(result, status, stdout="", stderr=stderr)
                if status:
                    self.assertFalse(self.config.exists())

    def test_organizations_reply_not_json(self):
        self.use_pat()
        self.fake.script("GET", "/platform/v1/organizations", Reply(body=b"[1,"))
        result = self.run_qm("init", "-y")
        self.assertEqual(result.status, 1)
        self.assertIn("Error: error decoding response body", result.err)

    def test_organization_ids_in_urls(self):
        self.use_pat()
        self.fake.script("GET", "/platform/v1/organizations", json={"items": [{"id": "a/b c"}]})
        self.fake.script("GET", "/platform/v1/organizations/{org}/projects",
                         json={"items": [{"id": "p", "name": "P"}]})
        result = self.run_qm("init", "-y")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.fake.last("GET", "/platform/v1/organizations/{org}/projects").path,
                         "/platform/v1/organizations/a%2Fb%20c/projects")
        self.assertEqual(self.read_toml(self.config), {"organization": "a/b c", "project": "p"})

        self.config.unlink()
        for bad in ("", ".", ".."):
            with self.subTest(id=bad):
                self.fake.clear_scripts()
                self.fake.script("GET", "/platform/v1/organizations", json={"items": [{"id": bad}]})
                self.fake.clear_requests()
                result = self.run_qm("init", "-y")
                self.assertEqual(result.status, 1)
                self.assertIn(f"Error: unusable organization ID '{bad}' from server\n", result.err)
                self.assertEqual(len(self.fake.requests), 1)
                self.assertFalse(self.config.exists())

    def test_several_organizations_without_terminal(self):
        self.use_pat()
        self.fake.auth.add_organization("org-2", None, [])
        result = self.run_qm("init", "-y")
        self.assertQm(result, 1, stdout="", stderr=(
            f"using project root: {self.root} ({NO_MARKERS})\n"
            "initializing QuillMarsh configuration...\n\n"
            "multiple organizations found:\n"
            "  1. Acme (ID: org-1)\n"
            "  2. unknown (ID: org-2)\n"))


class InitOtherUsersDirectoryTest(QmTestCase):
    """A .quillmarsh directory another user owns is not read, so nothing is saved into it
    either: the file would be theirs to change."""

    def test_refused_with_nothing_written(self):
        if os.geteuid() != 0:
            self.skipTest("only root may give files away")
        self.use_pat()
        root = self.work.resolve()
        (root / ".git").mkdir()
        theirs = self.tmp / "theirs"
        settings = root / ".quillmarsh"
        cases = {
            "directory": lambda: settings.mkdir(),
            "link to a directory": lambda: (theirs.mkdir(), settings.symlink_to(theirs)),
        }
        for what, make in cases.items():
            with self.subTest(what=what):
                make()
                os.chown(theirs if theirs.exists() else settings, 65534, 65534)
                result = self.run_qm("init", "--no-confirm")
                self.assertEqual(result.status, 1, result.err)
                self.assertTrue(result.err.endswith(
                    f"Cannot save configuration: '{settings}' is owned by another user "
                    "(uid 65534)\n"), result.err)
                self.assertNotIn("configuration saved", result.err)
                self.assertEqual(os.listdir(settings), [])
                settings.unlink() if settings.is_symlink() else settings.rmdir()

    def test_another_users_gitignore_link_is_not_followed(self):
        # In a folder anyone may write (/tmp), another user puts a repository marker and a
        # .gitignore that links to a file of the running user's: the project set-up there adds
        # its line to no file but one of its own.
        if os.geteuid() != 0:
            self.skipTest("only root may give files away")
        self.use_pat()
        shared = self.tmp / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        target = self.tmp / "sudoers"
        target.write_text("root ALL=(ALL) ALL\n")
        (shared / ".git").mkdir()
        gitignore = shared / ".gitignore"
        gitignore.symlink_to(target)
        for p in (shared / ".git", gitignore):
            os.lchown(p, 4242, 4242)
        project = shared / "project"
        project.mkdir()
        result = self.run_qm("init", "--no-confirm", cwd=project)
        self.assertEqual(result.status, 0, result.err)
        self.assertIn(saved(shared), result.err)
        self.assertEqual(target.read_text(), "root ALL=(ALL) ALL\n")
        self.assertTrue(gitignore.is_symlink())


class InitTerminalTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.root = self.work.resolve()

    def test_choose_organization_and_project_with_arrows(self):
        self.fake.auth.add_organization("org-2", "Second", [
            {"id": "p-a", "name": "Alpha"}, {"id": "p-b", "name": "Beta"}])
        session = self.qm_tmux("init")
        session.wait_for("Is this correct?")
        screen = session.capture()
        self.assertIn(f"Detected project root: {self.root}\nReason: {NO_MARKERS}\n", screen)
        session.send_keys("y")
        session.wait_for("Select an organization")
        self.assertIn("multiple organizations found:\n  1. Acme (ID: org-1)\n"
                      "  2. Second (ID: org-2)\n", session.capture())
        session.send_keys("Down", "Down", "Enter")
        session.wait_for("Select a project")
        session.send_keys("Down", "Down", "Enter")
        self.assertEqual(session.wait_exit(), 0)
        screen = session.capture(history=True)
        self.assertIn("selected: Second\n", screen)
        self.assertIn("selected: Beta\n", screen)
        self.assertIn("  1. Alpha (ID: p-a)\n  2. Beta (ID: p-b)\n", screen)
        self.assertIn(f"configuration saved to {self.root}/.quillmarsh/config.toml", screen)
        self.assertEqual(self.read_toml(self.root / ".quillmarsh" / "config.toml"),
                         {"organization": "org-2", "project": "p-b"})

    def test_correcting_the_root(self):
        (self.work / "sub").mkdir()
        session = self.qm_tmux("init")
        session.wait_for("Is this correct?")
        session.send_keys("n")
        session.wait_for("Enter project root directory")
        session.send_text("sub")
        session.send_keys("Enter")
        self.assertEqual(session.wait_exit(), 0)
        self.assertEqual(self.read_toml(self.root / "sub" / ".quillmarsh" / "config.toml"),
                         {"organization": "org-1", "project": "proj-1"})
        self.assertFalse((self.root / ".quillmarsh").exists())

    def test_empty_answer_keeps_the_detected_root(self):
        session = self.qm_tmux("init")
        session.wait_for("Is this correct?")
        session.send_keys("N")
        session.wait_for("Enter project root directory")
        session.send_keys("Enter")
        self.assertEqual(session.wait_exit(), 0)
        self.assertTrue((self.root / ".quillmarsh" / "config.toml").exists())

    def test_escape_at_the_selection_cancels(self):
        self.fake.auth.add_organization("org-2", "Second", [])
        session = self.qm_tmux("init", "-y")
        session.wait_for("Select an organization")
        session.send_keys("Escape")
        self.assertEqual(session.wait_exit(), 1)
        self.assertNotIn("Error", session.capture(history=True))
        self.assertFalse((self.root / ".quillmarsh").exists())


if __name__ == "__main__":
    unittest.main()
