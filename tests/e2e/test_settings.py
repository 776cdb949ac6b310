"""Settings files qm must not trust: another user's files and folders, files swapped in while
qm reads them, files no reader should read whole, and files too deep to read."""

from __future__ import annotations

import fcntl
import os
import subprocess
import sys
import unittest
from pathlib import Path

from qmtest import PASS, FakePlatform, QmTestCase, wait_until

NOBODY = 65534
OTHER_UID = 4242  # a user with no entry in the user database
# Another user runs the swapper: the interpreter running the tests may sit in
# a home that only its owner can enter.
SYSTEM_PYTHON = "/usr/bin/python3"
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


def owner_warning(file: Path, owned: Path, uid: int) -> str:
    return (f"Warning: {file} was not read: {owned} is owned by another user (uid {uid}); if you "
            "trust it, make it yours (chown) or move it away\n")


class RefusedFileTest(QmTestCase):
    """What no settings reader should read whole: a kernel file that never ends, a device, a
    FIFO nobody writes, a file far past any settings file's size. Each is skipped at once with
    one line that names it and says why; the run goes on without it."""

    def test_refused_files_warn_once_and_count_as_empty(self):
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo)
        big = self.tmp / "big.toml"
        with open(big, "wb") as f:
            f.truncate(100 << 20)  # sparse: no disk needed
        faults = {
            "kernel file": (Path("/proc/self/pagemap"),
                            "a kernel file: its size does not tell what it holds"),
            "device": (Path("/dev/zero"), "not a regular file: a device"),
            "FIFO": (fifo, "not a regular file: a named pipe (FIFO)"),
            "100 MB": (big, "larger than 1 MiB"),
        }
        files = {
            "project": self.work / ".quillmarsh" / "config.toml",
            "global": self.config_dir / ".quillmarsh_config",
            "credentials": self.credentials_path,
        }
        for what, (target, why) in faults.items():
            for which, path in files.items():
                with self.subTest(fault=what, file=which):
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.symlink_to(target)
                    try:
                        result = self.run_qm("whoami", timeout=30)
                    finally:
                        path.unlink()
                    self.assertQm(result, 0, "",
                                  f"Warning: {path} was not read: {why}\n" + NOT_LOGGED_IN)
        self.assertEqual(self.fake.requests, [])

    def test_unreadable_credentials_file_is_named(self):
        # Run as another user, to whom a file of mode 000 is closed.
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        self.write_credentials()
        self.credentials_path.chmod(0)
        for p in (self.tmp, self.home, self.home / ".config", self.config_dir,
                  self.credentials_path, self.work):
            os.chown(p, OTHER_UID, OTHER_UID)
        result = self.run_program(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                                   "--clear-groups", *self.qm_argv("whoami")])
        self.assertQm(result, 0, "", f"Warning: {self.credentials_path} was not read: Permission "
                                     "denied (os error 13)\n" + NOT_LOGGED_IN)


class GlobalAndCredentialsOwnerTest(QmTestCase):
    """The global settings file and the credentials file, or their folder, owned by another user
    are not read: whoever could write them could send the credential elsewhere, or hand the user
    their own token."""

    def test_owners(self):
        if os.geteuid() != 0:
            self.skipTest("only root may give files away")
        files = {
            "global": self.write_global_settings({"quillmarsh": {"apikey": "planted-key"}}),
            "credentials": self.write_credentials(token="planted-token"),
        }
        for which, file in files.items():
            other = files["credentials" if which == "global" else "global"]
            other.rename(other.with_suffix(".away"))
            for owned in (file, file.parent):
                with self.subTest(file=which, owned=owned.name):
                    os.chown(owned, NOBODY, NOBODY)
                    self.fake.clear_requests()
                    self.assertQm(self.run_qm("whoami"), 0, "",
                                  owner_warning(file, owned, NOBODY) + NOT_LOGGED_IN)
                    self.assertEqual(self.fake.requests, [])
                    os.chown(owned, 0, 0)
            other.with_suffix(".away").rename(other)
        # Root's own are read.
        result = self.run_qm("whoami")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(result.err, "")
        self.assertEqual(self.fake.last("POST", INTROSPECT).bearer, "planted-key")


# Swaps two names with renameat2(RENAME_EXCHANGE) as fast as it can, as the user it runs as,
# until the stop file appears; then writes how many swaps it made.
SWAPPER = """
import ctypes, os, sys
a, b, ready, stop, count = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
n = 0
open(ready, "w").close()
while not os.path.exists(stop):
    for _ in range(50):
        if libc.renameat2(-100, a.encode(), -100, b.encode(), 2) == 0:
            n += 1
open(count, "w").write(str(n))
"""


class ProjectFileRaceTest(QmTestCase):
    """Another user who owns the folder above a project's .quillmarsh, or who may write in a
    .quillmarsh of mode 777, swaps their own folder or file in while qm runs, over and over:
    what qm checks is what it reads, so no request ever reaches their URL."""

    def setUp(self) -> None:
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("only root may run a helper as another user")
        self.theirs = FakePlatform().start()
        self.addCleanup(self.theirs.stop)
        self.tmp.chmod(0o755)
        self.shared = self.tmp / "shared"
        self.repo = self.shared / "repo"
        self.repo.mkdir(parents=True)
        os.chown(self.shared, OTHER_UID, OTHER_UID)
        # Where a refused project file leaves the run: the user's own API URL.
        self.write_global_settings({"quillmarsh": {"api_url": self.api_url}})
        self.mine = self.write_project_settings({"quillmarsh": {"api_url": self.api_url}},
                                                root=self.shared)

    def plant(self, path: Path) -> Path:
        """Their settings file, sending the API key to their URL."""
        path.write_text(f'[quillmarsh]\napi_url = "{self.theirs.url}"\n')
        os.chown(path, OTHER_UID, OTHER_UID)
        return path

    def race(self, a: Path, b: Path, runs: int) -> None:
        flags = self.tmp / "flags"
        flags.mkdir()
        flags.chmod(0o777)
        ready, stop, count = flags / "ready", flags / "stop", flags / "count"
        swapper = subprocess.Popen([SYSTEM_PYTHON, "-c", SWAPPER, str(a), str(b), str(ready),
                                    str(stop), str(count)], user=OTHER_UID, group=OTHER_UID,
                                   extra_groups=[])
        try:
            wait_until(ready.exists, "the swapper to start")
            for _ in range(runs):
                self.run_qm("whoami", cwd=self.repo,
                            env={"QUILLMARSH_API_URL": None, "QUILLMARSH_API_KEY": "victim-key"})
        finally:
            stop.touch()
            swapper.wait(timeout=30)
        self.assertGreater(int(count.read_text()), 0)
        self.assertEqual([r.bearer for r in self.theirs.requests], [])
        self.assertGreater(len(self.fake.requests), 0)

    def test_folder_swapped_above(self):
        folder = self.shared / "theirs"
        folder.mkdir()
        os.chown(folder, OTHER_UID, OTHER_UID)
        self.plant(folder / "config.toml")
        self.race(self.mine.parent, folder, runs=300)

    def test_file_swapped_in_an_open_folder(self):
        self.mine.parent.chmod(0o777)
        self.race(self.mine, self.plant(self.mine.parent / "theirs.toml"), runs=150)


def flock_waiters(inode: int) -> bool:
    """Whether the kernel lists a process waiting for a flock on the file with this inode."""
    with open("/proc/locks") as locks:
        return any("-> FLOCK" in line and any(f.endswith(f":{inode}") for f in line.split())
                   for line in locks)


class SwappedFolderTest(QmTestCase):
    """Someone who may write the folder above the configuration folder (or above a project's
    .quillmarsh) swaps in a folder of their own while a save waits for its lock, with a link to
    another of the user's files in it: the save goes to the folder it locked, and the other file
    never gets the token or the project."""

    def test_save_stays_in_the_folder_it_locked(self):
        self.fake_browser()
        self.fake.auth.exchange_organization = "org-1"
        self.fake.auth.exchange_project = "proj-1"
        other_file = self.tmp / "pyproject.toml"
        cases = {
            "credentials": (("login",), self.config_dir, "credentials.toml",
                            ("POST", "/platform/cli/login/exchange"),
                            lambda: self.write_credentials(token="old",
                                                           api_url="https://k.example"),
                            self.fake.auth.access_token),
            "project": (("init", "--no-confirm"), self.work / ".quillmarsh", "config.toml",
                        ("GET", "/platform/v1/organizations/org-1/projects"),
                        lambda: (self.use_pat(), self.write_project_settings({"kept": 1})),
                        "proj-1"),
        }
        for what, (args, folder, name, request, prepare, saved) in cases.items():
            with self.subTest(what):
                prepare()
                other_file.write_text('[tool]\nname = "mine"\n')
                planted = self.tmp / "planted"
                planted.mkdir()
                (planted / name).symlink_to(other_file)
                held: dict[str, int] = {}

                def hold_lock(_req, lock=folder / f".{name}.lock"):
                    fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
                    fcntl.flock(fd, fcntl.LOCK_EX)
                    held["fd"] = fd
                    return PASS

                rule = self.fake.script(*request, hold_lock)
                proc = subprocess.Popen(self.qm_argv(*args), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=self.env(), cwd=self.work)
                # Beside it: a project's settings are saved only inside the project.
                moved = folder.parent / "moved"
                try:
                    inode = wait_until(lambda: "fd" in held and os.fstat(held["fd"]).st_ino,
                                       "the lock to be held")
                    wait_until(lambda: flock_waiters(inode), "qm to wait for the lock")
                    folder.rename(moved)
                    planted.rename(folder)
                finally:
                    if "fd" in held:
                        os.close(held["fd"])
                    _, err = proc.communicate(timeout=60)
                    rule.cancel()
                    if moved.exists():
                        folder.rename(planted)
                        moved.rename(folder)
                    (planted / name).unlink()
                    planted.rmdir()
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(other_file.read_text(), '[tool]\nname = "mine"\n')
                self.assertIn(saved, (folder / name).read_text())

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



class LongLineTest(QmTestCase):
    """A settings file of one long line, up to the reader's limit, of floats or of inline tables
    with keys (a project file in a cloned repository may be anyone's) is read in time
    proportional to its size: qm never spends minutes of processor time on one. The processor
    time, not the wall clock, is bounded, so a busy machine does not matter."""

    def test_long_lines_are_read_at_once(self):
        limit = 1 << 20
        lines = {
            "floats": "x = [" + "1.5, " * ((limit - 16) // 5) + "]\n",
            "inline tables": "x = [" + "{a = 1}, " * ((limit - 16) // 9) + "]\n",
        }
        for what, text in lines.items():
            self.assertLessEqual(len(text), limit)
            with self.subTest(what=what):
                self.write_project_settings(text)
                result = self.run_program(["sh", "-c", 'ulimit -t 20; exec "$0" "$@"',
                                           *self.qm_argv("whoami")], timeout=120)
                self.assertQm(result, 0, "", NOT_LOGGED_IN)
        self.assertEqual(self.fake.requests, [])

if __name__ == "__main__":
    unittest.main()
