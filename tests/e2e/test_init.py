"""qm init: choosing the project root, the organization and the project."""

import contextlib
import ctypes
import os
import stat
import subprocess
import time
import unittest
from pathlib import Path

from qmtest import DEFAULT_TOKEN, QmTestCase, Reply, json_reply
from test_settings import OTHER_UID, SWAPPER, SYSTEM_PYTHON

_LIBC = ctypes.CDLL(None, use_errno=True)


def exchange(a: Path, b: Path) -> int:
    """Exchanges a and b (renameat2's RENAME_EXCHANGE), as the swapper does."""
    return _LIBC.renameat2(-100, bytes(a), -100, bytes(b), 2)


CLOSING = ("\nYou can now use QuillMarsh commands in this project without specifying "
           "--organization and --project flags.\n")
NO_MARKERS = "Using current directory (no project markers found)"


def saved(root: Path) -> str:
    return f"configuration saved to {root}/.quillmarsh/config.toml\n" + CLOSING


def git(cwd: Path, *args: str) -> str:
    env = {**os.environ, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull,
           "GIT_AUTHOR_NAME": "a", "GIT_AUTHOR_EMAIL": "a@example.com",
           "GIT_COMMITTER_NAME": "a", "GIT_COMMITTER_EMAIL": "a@example.com"}
    return subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True).stdout


def clone_with_links(tmp: Path, dest: Path, links: dict[str, str],
                     files: tuple[str, ...] = ()) -> Path:
    """A repository holding these symbolic links (and empty files), cloned by git to dest, as
    a user would get it; its resolved path."""
    source = tmp / "source"
    source.mkdir()
    git(source, "init", "-q", "-b", "main")
    for path in files:
        (source / path).parent.mkdir(parents=True, exist_ok=True)
        (source / path).write_text("")
    for path, target in links.items():
        (source / path).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, source / path)
    git(source, "add", "-A")
    git(source, "commit", "-q", "-m", "links")
    git(tmp, "clone", "-q", str(source), str(dest))
    return dest.resolve()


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
                # Git reads no .gitignore through a link: qm says so rather than write there.
                note = ("" if what == "fifo" else
                        f"Note: {gitignore} is a symbolic link, which git does not read: add "
                        ".quillmarsh/ to the ignore rules yourself if it should be ignored\n")
                try:
                    result = self.run_qm("init", "-y", timeout=30)
                    self.assertQm(result, 0, "", f"using project root: {self.root} "
                                  f"({NO_MARKERS})\ninitializing QuillMarsh configuration...\n\n"
                                  "found organization: Acme (org-1)\n\n"
                                  "found project: Main (proj-1)\n\n" + note + saved(self.root))
                    self.assertEqual(gitignore.is_symlink(), what != "fifo")
                finally:
                    gitignore.unlink()
                    self.config.unlink(missing_ok=True)

    def test_links_stay_and_leftovers_go(self):
        # A linked settings file (a settings folder kept elsewhere in the project) stays a link
        # and its target gets the change; the temporary files of saves killed more than a day
        # ago go. A linked .gitignore is left as it is, with a note: git reads no .gitignore of
        # a work tree through a link, so a line added where it leads would ignore nothing.
        self.use_pat()
        (self.work / ".git").mkdir()
        dotfiles = self.work / "dotfiles"
        dotfiles.mkdir()
        (dotfiles / "config.toml").write_text('[quillmarsh]\napikey = "k"\n')
        (dotfiles / "gitignore").write_text("build/\n")
        self.config.parent.mkdir()
        self.config.symlink_to("../dotfiles/config.toml")
        (self.work / ".gitignore").symlink_to("dotfiles/gitignore")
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
        self.assertIn(f"Note: {self.root}/.gitignore is a symbolic link, which git does not "
                      "read", result.err)
        self.assertEqual([p for p in leftovers if p.exists()], [])
        self.assertTrue(young.exists())
        # The note is git's own rule: it ignores nothing through that link.
        git(self.work, "init", "-q")
        (dotfiles / "gitignore").write_text(".quillmarsh/\n")
        checked = subprocess.run(["git", "check-ignore", ".quillmarsh/config.toml"],
                                 cwd=self.work, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 1, checked.stderr)

    def test_settings_folder_is_private_under_any_umask(self):
        self.use_pat()
        result = self.run_program(["sh", "-c", 'umask 000; exec "$0" "$@"',
                                   *self.qm_argv("init", "-y")])
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(stat.S_IMODE(self.config.parent.stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(self.config.stat().st_mode), 0o600)

    def test_settings_folder_under_a_umask_without_the_owners_bits(self):
        # A umask that takes the owner's own bits (277, 777) still gives a settings folder its
        # owner can use, and the file in it.
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        self.use_pat()
        self.tmp.chmod(0o755)
        for path in (self.home, self.work, *self.home.rglob("*")):
            os.chown(path, OTHER_UID, OTHER_UID)
        for mask in ("277", "777"):
            with self.subTest(umask=mask):
                result = self.run_program(["setpriv", f"--reuid={OTHER_UID}",
                                           f"--regid={OTHER_UID}", "--clear-groups", "sh", "-c",
                                           f'umask {mask}; exec "$0" "$@"',
                                           *self.qm_argv("init", "-y")])
                self.assertEqual(result.status, 0, result.err)
                self.assertIn("configuration saved", result.err)
                self.assertEqual(stat.S_IMODE(self.config.parent.stat().st_mode), 0o700)
                self.assertEqual(stat.S_IMODE(self.config.stat().st_mode), 0o600)
                self.assertEqual(self.read_toml(self.config),
                                 {"organization": "org-1", "project": "proj-1"})
                subprocess.run(["rm", "-rf", str(self.config.parent)], check=True)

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
        theirs = root / "theirs"
        settings = root / ".quillmarsh"
        cases = {
            "directory": (lambda: settings.mkdir(), settings),
            "link to a directory": (lambda: (theirs.mkdir(), settings.symlink_to("theirs")),
                                    theirs),
        }
        for what, (make, named) in cases.items():
            with self.subTest(what=what):
                make()
                os.chown(named, 65534, 65534)
                result = self.run_qm("init", "--no-confirm")
                self.assertEqual(result.status, 1, result.err)
                self.assertTrue(result.err.endswith(
                    f"Cannot save configuration: '{named}' is owned by another user "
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


class InitLinkOutOfTheProjectTest(QmTestCase):
    """A cloned repository can carry links where the set-up saves: git makes them as the user,
    so no rule of owners stops them. The configuration is saved only inside the project: a link
    that leads out is refused, named with where it leads, and nothing is written, outside the
    project or in it (no .gitignore line either)."""

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.cargo = self.home / ".cargo" / "config.toml"
        self.cargo.parent.mkdir()
        self.cargo.write_text("# my build settings\n[build]\njobs = 2\n")
        self.cargo.chmod(0o644)

    @contextlib.contextmanager
    def cloned(self, links: dict[str, str]):
        root = clone_with_links(self.tmp, self.work / "cloned", links, files=("settings/.keep",))
        try:
            yield root
        finally:
            subprocess.run(["rm", "-rf", str(self.tmp / "source"), str(root)], check=True)

    def test_links_that_lead_out_are_refused(self):
        cases = {
            # what the repository holds, the link named, where it leads
            "settings file, relative": (
                {".quillmarsh/config.toml": "../../../home/.cargo/config.toml"},
                ".quillmarsh/config.toml", self.cargo),
            "settings file, absolute": (
                {".quillmarsh/config.toml": str(self.cargo)},
                ".quillmarsh/config.toml", self.cargo),
            "settings folder": ({".quillmarsh": str(self.cargo.parent)}, ".quillmarsh",
                                self.cargo.parent),
            "a way through the project": ({".quillmarsh": "settings/up"},
                                          ".quillmarsh", self.cargo.parent),
            # Out, and then to no folder a save could use: named as the link out all the same.
            "settings folder, a file": ({".quillmarsh": str(self.cargo)}, ".quillmarsh",
                                        self.cargo),
            "settings folder, a device": ({".quillmarsh": "/dev/null"}, ".quillmarsh",
                                          Path("/dev/null")),
            "settings folder, missing": ({".quillmarsh": str(self.cargo.parent / "gone" / "x")},
                                         ".quillmarsh", self.cargo.parent / "gone"),
        }
        for what, (links, link, target) in cases.items():
            if what == "a way through the project":
                links["settings/up"] = "../../../home/.cargo"
            with self.subTest(what), self.cloned(links) as root:
                before = sorted(os.listdir(self.cargo.parent))
                for args in (["init", "-y"], ["init", "-d", str(root)]):
                    result = self.run_qm(*args, cwd=root)
                    self.assertEqual(result.status, 1, result.err)
                    self.assertTrue(result.err.endswith(
                        f"Cannot save configuration: '{root / link}' is a link to "
                        f"'{target.resolve()}', outside the project '{root}'\n"), result.err)
                self.assertNotIn("configuration saved", result.err)
                self.assertEqual(self.fake.requests, [])
                self.assertEqual(self.cargo.read_text(),
                                 "# my build settings\n[build]\njobs = 2\n")
                self.assertEqual(stat.S_IMODE(self.cargo.stat().st_mode), 0o644)
                self.assertEqual(sorted(os.listdir(self.cargo.parent)), before)
                # Nothing of the set-up's in the project: no .gitignore, no lock file.
                self.assertEqual(git(root, "status", "--porcelain", "--ignored"), "")

    def test_links_that_stay_inside_are_followed(self):
        cases = {
            "settings folder": ({".quillmarsh": "settings"}, "settings/config.toml"),
            "settings folder, absolute": ({".quillmarsh": str(self.work.resolve() / "cloned"
                                                              / "settings")},
                                          "settings/config.toml"),
            "settings file": ({".quillmarsh/config.toml": "../settings/project.toml"},
                              "settings/project.toml"),
            "out and back in": ({".quillmarsh": "../cloned/settings"}, "settings/config.toml"),
        }
        for what, (links, lands) in cases.items():
            with self.subTest(what), self.cloned(links) as root:
                result = self.run_qm("init", "-y", cwd=root)
                self.assertEqual(result.status, 0, result.err)
                self.assertTrue(result.err.endswith(saved(root)), result.err)
                self.assertEqual(self.read_toml(root / lands),
                                 {"organization": "org-1", "project": "proj-1"})
                for link in links:
                    self.assertTrue((root / link).is_symlink(), link)
                self.assertEqual((root / ".gitignore").read_text(), ".quillmarsh/\n")


class InitLinkSwappedInTest(QmTestCase):
    """Another user who may write the project folder (or its .quillmarsh) swaps a link that
    leads out in and out of place, over and over, while qm init saves: each save lands in the
    project or is refused; the file outside is never written."""

    def setUp(self) -> None:
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("only root may run a helper as another user")
        self.use_pat()
        self.tmp.chmod(0o755)
        self.root = self.work.resolve() / "project"
        self.root.mkdir()
        self.root.chmod(0o777)
        self.outside = self.tmp / "outside"
        self.outside.mkdir()
        self.target = self.outside / "config.toml"
        self.target.write_text("# kept\n")

    def race(self, a: Path, b: Path, runs: int, folder: Path | None = None) -> None:
        """Runs qm init while another user swaps a and b; with `folder` (the real settings
        folder, wherever the swaps put it), each run starts without a settings file there.
        Some run must reach the save amid the swaps (saving, or refusing a link met there); how
        many do depends on qm's speed against the swapper's, so the save is shown to land once
        more after the swaps, with the real one back in place."""
        flags = self.tmp / "flags"
        flags.mkdir()
        flags.chmod(0o777)
        ready, stop, count = flags / "ready", flags / "stop", flags / "count"
        real = os.open(folder, os.O_RDONLY | os.O_DIRECTORY) if folder else None
        self.addCleanup(lambda: real is None or os.close(real))
        swapper = subprocess.Popen([SYSTEM_PYTHON, "-c", SWAPPER, str(a), str(b), str(ready),
                                    str(stop), str(count)], user=OTHER_UID, group=OTHER_UID,
                                   extra_groups=[])
        outcomes = {0: 0, 1: 0}
        saves_met = 0
        try:
            while not ready.exists():
                time.sleep(0.01)
            for _ in range(runs):
                if real is not None:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink("config.toml", dir_fd=real)
                result = self.run_qm("init", "-d", str(self.root), cwd=self.root)
                self.assertIn(result.status, outcomes, result.err)
                if result.status:
                    self.assertNotIn("configuration saved", result.err)
                outcomes[result.status] += 1
                if result.status == 0 or "Cannot save configuration" in result.err:
                    saves_met += 1
        finally:
            stop.touch()
            swapper.wait(timeout=30)
        self.assertGreater(int(count.read_text()), 0)
        self.assertGreater(saves_met, 0, f"no run reached the save: {outcomes}")
        self.assertEqual(self.target.read_text(), "# kept\n")
        self.assertEqual(sorted(os.listdir(self.outside)), ["config.toml"])
        # The swaps over, the real one back where it was and without settings: the save lands.
        if a.is_symlink():
            self.assertEqual(exchange(a, b), 0)
        saved = a / "config.toml" if folder else a
        if folder:
            saved.unlink(missing_ok=True)
        else:
            saved.write_text("")
        result = self.run_qm("init", "-d", str(self.root), cwd=self.root)
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.read_toml(saved), {"organization": "org-1", "project": "proj-1"})
        self.assertEqual(self.target.read_text(), "# kept\n")

    def test_settings_folder_swapped_with_a_link(self):
        folder = self.root / ".quillmarsh"
        folder.mkdir()
        decoy = self.root / "decoy"
        decoy.symlink_to(self.outside)
        self.race(folder, decoy, runs=100, folder=folder)

    def test_settings_file_swapped_with_a_link(self):
        # A run that reads the link (with no organization in it) goes on to save; one that
        # reads the complete file says so and saves nothing.
        folder = self.root / ".quillmarsh"
        folder.mkdir()
        folder.chmod(0o777)
        decoy = folder / "decoy"
        decoy.symlink_to(self.target)
        (folder / "config.toml").write_text("")
        self.race(folder / "config.toml", decoy, runs=100)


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
