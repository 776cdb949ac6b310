"""Settings files qm must not trust: another user's project file, and files too deep to read."""

from __future__ import annotations

import os
import unittest

from qmtest import QmTestCase

NOBODY = 65534
NOT_LOGGED_IN = ("You are not logged in and have not provided an API key.\n"
                 "Run 'qm login' to authenticate, or see 'qm --help' for API key options.\n")
INTROSPECT = "/platform/v1/keys/introspect"


class ProjectFileOwnerTest(QmTestCase):
    """A .quillmarsh/config.toml above the working directory chooses the API key; one that
    another user owns, or that sits in another user's .quillmarsh, is not read."""

    def setUp(self) -> None:
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("only root may give files away")
        self.shared = self.tmp / "shared"
        self.repo = self.shared / "repo"
        self.repo.mkdir(parents=True)
        self.file = self.write_project_settings({"quillmarsh": {"apikey": "planted-key"}},
                                                root=self.shared)
        self.dir = self.file.parent

    def whoami(self):
        self.fake.clear_requests()
        return self.run_qm("whoami", cwd=self.repo)

    def test_owners(self):
        warning = ("Warning: {} was not read: {} is owned by another user (uid {}); if you trust "
                   "it, make it yours (chown) or move it away\n")
        elsewhere = self.tmp / "elsewhere"
        cases = [
            # (owner of the directory, owner of the file, what is named, or None when read)
            (0, 0, None),
            (0, NOBODY, self.file),
            (NOBODY, 0, self.dir),
            (NOBODY, NOBODY, self.dir),
            (4242, 0, self.dir),
        ]
        for dir_owner, file_owner, named in cases:
            with self.subTest(dir_owner=dir_owner, file_owner=file_owner):
                os.chown(self.dir, dir_owner, dir_owner)
                os.chown(self.file, file_owner, file_owner)
                result = self.whoami()
                if named is None:
                    self.assertEqual(result.status, 0, result.err)
                    self.assertEqual(self.fake.requests_to("POST", INTROSPECT)[0].bearer,
                                     "planted-key")
                else:
                    owner = dir_owner if named == self.dir else file_owner
                    self.assertQm(result, 0, "",
                                  warning.format(self.file, named, owner) + NOT_LOGGED_IN)
                    self.assertEqual(self.fake.requests, [])

        # Through links: a link that root owns to another user's directory or file counts as
        # that user's.
        os.chown(self.dir, 0, 0)
        os.chown(self.file, 0, 0)
        elsewhere.mkdir()
        (elsewhere / "config.toml").write_text('[quillmarsh]\napikey = "planted-key"\n')
        os.chown(elsewhere / "config.toml", NOBODY, NOBODY)
        self.file.unlink()
        self.file.symlink_to(elsewhere / "config.toml")
        self.assertQm(self.whoami(), 0, "",
                      warning.format(self.file, self.file, NOBODY) + NOT_LOGGED_IN)
        self.file.unlink()
        self.dir.rmdir()
        self.dir.symlink_to(elsewhere)
        self.assertQm(self.whoami(), 0, "",
                      warning.format(self.file, self.file, NOBODY) + NOT_LOGGED_IN)
        os.chown(elsewhere, NOBODY, NOBODY)
        os.chown(elsewhere / "config.toml", 0, 0)
        self.assertQm(self.whoami(), 0, "",
                      warning.format(self.file, self.dir, NOBODY) + NOT_LOGGED_IN)


class DeepFileTest(QmTestCase):
    """A settings or credentials file nested past any sensible depth is not valid TOML: it
    counts as empty, and qm does not crash on it."""

    def test_deep_files_count_as_not_toml(self):
        deep = {
            "dotted key": "a" + ".a" * 50000 + ' = "x"\n',
            "table header": "[a" + ".a" * 50000 + "]\n",
            "array of tables": "[[a" + ".a" * 50000 + "]]\n",
            "inline tables": "x = " + "{a = " * 50000 + "1" + "}" * 50000 + "\n",
            "arrays": "x = " + "[" * 50000 + "]" * 50000 + "\n",
        }
        for what, text in deep.items():
            with self.subTest(what=what, file="project"):
                self.write_project_settings(text)
                self.assertQm(self.run_qm("whoami"), 0, "", NOT_LOGGED_IN)
            with self.subTest(what=what, file="global"):
                (self.work / ".quillmarsh" / "config.toml").unlink()
                self.write_global_settings(text)
                self.assertQm(self.run_qm("whoami"), 0, "", NOT_LOGGED_IN)
                (self.config_dir / ".quillmarsh_config").unlink()
            with self.subTest(what=what, file="credentials"):
                self.write_credentials(text=text)
                self.assertQm(self.run_qm("whoami"), 0, "", NOT_LOGGED_IN)
                self.credentials_path.unlink()
        self.assertEqual(self.fake.requests, [])


if __name__ == "__main__":
    unittest.main()
