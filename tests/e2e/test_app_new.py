"""qm new, run as a user would: the scaffold, its all-or-nothing placing, and the clean-up of
what earlier runs left."""

from __future__ import annotations

import fcntl
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path

from apps_support import TextQmTestCase, end_traced, ended, ending_in_trace, kill_if_running, children_of
from qmtest import wait_until


class NewTest(TextQmTestCase):
    def test_scaffold_refuse_and_force(self):
        first = self.qm("new", "My App")
        self.assertEqual(first.status, 0, first.stderr)
        self.assertEqual(first.stdout, "")
        self.assertTrue(first.stderr.startswith("\nCreating new Quillmarsh application in 'my_app'...\n\n"))
        self.assertIn("  Deploy: qm app deploy my_app.py\n", first.stderr)
        module = (self.work / "my_app" / "my_app.py").read_text()
        readme = (self.work / "my_app" / "README.md").read_text()
        self.assertIn("def my_app(name: str) -> str:", module)
        self.assertTrue(readme.startswith("# My App\n"))

        (self.work / "my_app" / "my_app.py").write_text("edited")
        again = self.qm("app", "new", "My App")
        self.assertEqual((again.status, again.stderr),
                         (1, "Error: 'my_app.py' already exists. use --force to overwrite, or choose a "
                             "different name.\n"))
        self.assertEqual((self.work / "my_app" / "my_app.py").read_text(), "edited")

        forced = self.qm("new", "My App", "--force")
        self.assertEqual(forced.status, 0, forced.stderr)
        self.assertEqual((self.work / "my_app" / "my_app.py").read_text(), module)

    def test_links_in_the_new_directory_are_replaced_not_written_through(self):
        """A link planted where a new file goes (dangling, or with --force, to a file of the
        user's) is replaced by the file; what it points to is left alone."""
        outside = self.work / "outside"
        outside.mkdir()
        (outside / "kept").write_text("the user's own file\n")
        app = self.work / "hello"
        app.mkdir()
        os.symlink("../outside/x", app / "README.md")  # dangling
        first = self.qm("new", "hello")
        self.assertEqual(first.status, 0, first.stderr)
        self.assertFalse((outside / "x").exists())
        self.assertFalse((app / "README.md").is_symlink())
        self.assertTrue((app / "README.md").read_text().startswith("# hello\n"))

        for name in ("README.md", "hello.py"):
            (app / name).unlink()
            os.symlink("../outside/kept", app / name)
        forced = self.qm("new", "hello", "--force")
        self.assertEqual(forced.status, 0, forced.stderr)
        self.assertEqual((outside / "kept").read_text(), "the user's own file\n")
        for name in ("README.md", "hello.py"):
            self.assertFalse((app / name).is_symlink(), name)
        self.assertIn("def hello(name: str) -> str:", (app / "hello.py").read_text())
        # The mode a plain creation under the umask gives; no temporary file is left.
        self.assertEqual(sorted(p.name for p in app.iterdir()), ["README.md", "hello.py"])
        self.assertEqual((app / "hello.py").stat().st_mode & 0o777, 0o666 & ~self.umask())

    def test_a_file_that_cannot_be_written_takes_back_what_the_run_made(self):
        """A full disk or a file-size limit stops the README: the error names it, the module
        written before it goes too (as does a directory the run made), and a retry then needs
        no --force."""
        def limited(size: int):
            def prepare() -> None:
                import resource
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
            return prepare

        def run(cwd: Path, preexec) -> subprocess.CompletedProcess:
            return subprocess.run(self.qm_argv("new", "hello"), cwd=str(cwd), env=self.env(),
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                  preexec_fn=preexec)

        disk = None
        if os.geteuid() == 0:
            disk = self.tmp / "disk"
            disk.mkdir()
            # One page: the module fits, the README does not.
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", str(disk)],
                              capture_output=True).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", "-l", str(disk)], capture_output=True)
            else:
                disk = None
        mine = self.work / "mine"
        (mine / "hello").mkdir(parents=True)
        (mine / "hello" / "notes.txt").write_text("the user's own\n")
        cases = [
            # where qm runs, how, what stays, the error's end
            (self.work, limited(1024), [], "File too large (os error 27)\n"),
            (mine, limited(1024), ["notes.txt"], "File too large (os error 27)\n"),
        ]
        if disk is not None:
            cases.append((disk, None, [], "No space left on device (os error 28)\n"))
        for cwd, preexec, kept, why in cases:
            with self.subTest(cwd=cwd.name):
                failed = run(cwd, preexec)
                app = cwd / "hello"
                self.assertEqual(failed.returncode, 1, failed.stderr)
                self.assertTrue(failed.stderr.decode().endswith(
                    f"Error: IO error: {app}/README.md: {why}"), failed.stderr)
                self.assertNotIn(b"  + hello.py", failed.stderr)
                if kept:
                    self.assertEqual(sorted(p.name for p in app.iterdir()), kept)
                else:
                    self.assertFalse(app.exists())
                if disk is not None and cwd == disk:
                    continue  # still full: the retry needs room
                retry = run(cwd, None)
                self.assertEqual(retry.returncode, 0, retry.stderr)
                self.assertEqual(sorted(p.name for p in app.iterdir()),
                                 sorted(["README.md", "hello.py", *kept]))

    def test_a_new_directory_appears_whole_in_one_rename(self):
        """The application directory is built under another name beside it and renamed into
        place with one rename: no file is ever created under its own name."""
        log = self.tmp / "strace.log"
        result = self.run_traced(["strace", "-f", "-qq", "-o", str(log), "-e",
                                  "trace=mkdir,mkdirat,open,openat,rename,renameat,renameat2"],
                                 self.qm_argv("new", "hello"))
        self.assertEqual(result.status, 0, result.err)
        calls = [line.split(" ", 1)[1].strip() for line in log.read_text().splitlines()
                 if ("hello" in line or "README" in line) and "= -1" not in line]
        build = re.search(r'mkdirat\(\d+, "(\.hello\.qm-[0-9a-f]{8})", 0700\) = 0', "\n".join(calls))
        self.assertIsNotNone(build, calls)
        renames = [c for c in calls if c.startswith("rename")]
        self.assertEqual(len(renames), 1, calls)
        self.assertRegex(renames[0], rf'^renameat2\(\d+, "{build.group(1)}", \d+, "hello", '
                                     r"RENAME_NOREPLACE\) += 0$")
        created = [c for c in calls if "O_CREAT" in c]
        self.assertEqual(len(created), 2, calls)
        for call in created:
            self.assertRegex(call, r'^openat\(\d+, "(hello\.py|README\.md)", ')
        self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["hello"])
        self.assertEqual(sorted(p.name for p in (self.work / "hello").iterdir()),
                         ["README.md", "hello.py"])
        self.assertEqual((self.work / "hello").stat().st_mode & 0o777, 0o777 & ~self.umask())

    def test_killed_at_any_moment_leaves_all_or_nothing(self):
        """SIGKILL at any moment of qm new from the making of its folder on: the directory is
        there whole or not at all, and the next run makes it (or, once it is whole, refuses as
        for any second run). The folder a killed run left behind goes with the next run. A
        first run, with no signal, lists the moments: after each system call of qm's main
        thread from the making of its folder to its end (but those of memory and futexes, and
        those another thread makes too, as for the steps of the clean-up). Each further run
        stops qm (SIGSTOP, by strace) right after one of those calls and kills it there."""
        trace_file = self.tmp / "trace"
        first = self.run_traced(["strace", "-f", "-qq", "-o", trace_file, "-e",
                                 f"trace={self.UNSTEPPED}"], self.qm_argv("new", "app"))
        self.assertEqual(first.status, 0, first.err)
        shutil.rmtree(self.work / "app")
        calls, others = self.main_thread_calls(trace_file.read_text().splitlines())
        made = [i for i, (name, _, rest) in enumerate(calls)
                if name == "mkdirat" and '".app.qm-' in rest]
        self.assertEqual(len(made), 1, calls)
        steps = [(name, nth) for name, nth, _ in calls[made[0]:]
                 if name not in others and name != "exit_group"]
        # The moments reach from the folder's making over its files to the rename and after.
        self.assertLessEqual({"mkdirat", "openat", "fsync", "renameat2"},
                             {name for name, _ in steps}, steps)
        app = self.work / "app"
        whole = killed_whole = 0
        for name, nth in steps:
            with self.subTest(step=f"{name} #{nth}"):
                self.new_app_stopped_once(name, name, kill_if_running, when=nth)
                if app.exists():
                    self.assertEqual(sorted(p.name for p in app.iterdir()), ["README.md", "app.py"])
                    killed_whole += 1
                    again = self.qm("new", "app")
                    self.assertEqual(again.status, 1, again.stderr)
                    self.assertIn("'app.py' already exists", again.stderr)
                    shutil.rmtree(app)
                retry = self.qm("new", "app")
                self.assertEqual(retry.status, 0, retry.stderr)
                self.assertIn("def app(name: str) -> str:", (app / "app.py").read_text())
                self.assertTrue((app / "README.md").read_text().startswith("# app\n"))
                shutil.rmtree(app)
                # The retry removed what the killed run left beside it.
                self.assertEqual(sorted(p.name for p in self.work.iterdir()), [])
                whole += 1
        # Kills came before and after the rename alike.
        self.assertGreater(killed_whole, 0)
        self.assertLess(killed_whole, whole)

    def test_a_umask_without_the_owners_bits(self):
        """Under a umask that takes the owner's own bits the directory is still built (in a
        folder of the owner's), and ends with the modes a plain creation gives."""
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        self.tmp.chmod(0o755)
        os.chown(self.work, 4242, 4242)
        for mask in (0o277, 0o777):
            with self.subTest(umask=oct(mask)):
                result = subprocess.run(["sh", "-c", f'umask {mask:o}; exec "$0" "$@"',
                                         *self.qm_argv("new", "hello")],
                                        user=4242, group=4242, extra_groups=[], cwd=self.work,
                                        env=self.env(), capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                app = self.work / "hello"
                self.assertEqual(app.stat().st_mode & 0o777, 0o777 & ~mask)
                for name in ("hello.py", "README.md"):
                    self.assertEqual((app / name).stat().st_mode & 0o777, 0o666 & ~mask, name)
                self.assertIn("def hello(name: str) -> str:", (app / "hello.py").read_text())
                self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["hello"])
                subprocess.run(["rm", "-rf", str(app)], check=True)

    def test_a_folder_the_user_cannot_write_names_the_application_directory(self):
        """The error names the directory asked for, not the hidden folder it is built in."""
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        self.tmp.chmod(0o755)
        os.chown(self.work, 4242, 4242)
        self.work.chmod(0o555)
        result = subprocess.run(self.qm_argv("new", "hello"), user=4242, group=4242,
                                extra_groups=[], cwd=self.work, env=self.env(),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.endswith(
            f"Error: IO error: {self.work}/hello: Permission denied (os error 13)\n"),
            result.stderr)
        self.assertEqual(list(self.work.iterdir()), [])

    def test_folders_of_killed_runs_go_and_a_running_one_stays(self):
        """A build folder left by a killed run goes with the next run; one that another run
        holds (locked) stays."""
        dead = self.work / ".hello.qm-0123abcd"
        dead.mkdir()
        (dead / "hello.py").write_text("from quillmarsh.applications imp")  # cut short
        busy = self.work / ".hello.qm-89abcdef"
        busy.mkdir()
        other = self.work / ".other.qm-01234567"
        other.mkdir()
        held = os.open(busy, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            result = self.qm("new", "hello")
            self.assertEqual(result.status, 0, result.stderr)
        finally:
            os.close(held)
        self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                         [".hello.qm-89abcdef", ".other.qm-01234567", "hello"])

    def test_folders_named_like_a_build_that_are_not_ours_are_left_as_they_are(self):
        """In a folder others may write, a name like a build folder's can be another user's
        folder or a link: the clean-up neither removes nor changes them (not even the mode of
        another user's folder, which root could), nor follows the link."""
        if os.geteuid() != 0:
            self.skipTest("only root may make another user's folder")
        theirs = self.work / ".hello.qm-0123abcd"
        theirs.mkdir()
        (theirs / "f").write_text("theirs")
        os.chown(theirs, 65534, 65534)
        theirs.chmod(0o555)
        target = self.tmp / "target"
        target.mkdir()
        (target / "keep").write_text("mine")
        target.chmod(0o500)
        (self.work / ".hello.qm-89abcdef").symlink_to(target)
        result = self.qm("new", "hello")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(theirs.stat().st_mode & 0o7777, 0o555)
        self.assertEqual((theirs / "f").read_text(), "theirs")
        self.assertEqual(target.stat().st_mode & 0o7777, 0o500)
        self.assertEqual((target / "keep").read_text(), "mine")
        self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                         [".hello.qm-0123abcd", ".hello.qm-89abcdef", "hello"])

    def test_a_folder_of_the_users_under_a_build_folders_name_is_left_whole(self):
        """In a folder others may write, a second user renames a folder of the user's to the name
        a killed run's folder would have (`mv work .app.qm-12345678`): qm new leaves it whole,
        mode and all, and says so, whether it holds other files, an application of the user's
        with the names qm new writes, or only a one-line README whose title no run for app
        could have been writing, however long, even where the folder has no write bit."""
        if os.geteuid() != 0:
            self.skipTest("only root may run qm and mv as two other users")
        owner, other = 4242, 4343
        self.tmp.chmod(0o755)
        self.work.chmod(0o777)
        module = "from quillmarsh.applications import application, function\n# my own\n"
        foreign_readme = "its README.md holds what qm new does not write\n"
        cases = [
            # what work/ holds, its mode, the note's end
            (self.WORK_FILES, 0o750, None),
            ({"app.py": module, "README.md": "# app\n\nMy notes.\n"}, 0o750, None),
            ({"app.py": module}, 0o750, "its app.py holds what qm new does not write\n"),
            ({"sub/app.py": ""}, 0o750, "it holds sub, which qm new does not write\n"),
            # A one-line README, no line end: its title is no start of a name that gives app.
            *(({"README.md": f"# {title}"}, mode, foreign_readme)
              for title in ("Passwords are in the blue binder", "Apps", "app x", "APP",
                            "x" * 85_770)
              for mode in (0o750, 0o555)),
            ({"README.md": "# Passwords are in the blue binder\n"}, 0o555, foreign_readme),
        ]
        for files, mode, why in cases:
            with self.subTest(files={name: text[:40] for name, text in files.items()},
                              mode=oct(mode)):
                subprocess.run(["rm", "-rf", *map(str, self.work.iterdir())], check=True)
                work = self.work / "work"
                for name, text in files.items():
                    (work / name).parent.mkdir(parents=True, exist_ok=True)
                    (work / name).write_text(text)
                for path in [work, *work.rglob("*")]:
                    os.chown(path, owner, owner)
                work.chmod(mode)
                subprocess.run(["mv", "work", ".app.qm-12345678"], user=other, group=other,
                               extra_groups=[], cwd=self.work, check=True, timeout=60)
                result = subprocess.run(self.qm_argv("new", "app"), user=owner, group=owner,
                                        extra_groups=[], cwd=self.work, env=self.env(),
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                left = self.work / ".app.qm-12345678"
                for name, text in files.items():
                    self.assertEqual((left / name).read_text(), text, name)
                self.assertEqual(left.stat().st_mode & 0o7777, mode)
                self.assertIn(f"Note: left {left}, named like the folder of an interrupted qm new: "
                              f"{why or ''}", result.stderr)
                self.assertIn("def app(name: str) -> str:", (self.work / "app" / "app.py").read_text())

    def test_a_folder_is_looked_into_only_as_its_mode_lets_its_owner(self):
        """A folder named like a killed run's is looked into only as its mode lets its owner,
        and keeps that mode unless it goes. Holding a killed run's files, it goes where the owner
        may list and search it (the write bit lent for the removal where it has none). Where the
        owner may not, no run of qm left it so (a run's folder keeps those bits until it is in
        place): it stays, mode and all, with a note. A folder of the user's keeps its mode
        whatever it is. qm runs as an ordinary user: root may look into any folder."""
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        self.tmp.chmod(0o755)
        os.chown(self.work, 4242, 4242)
        left = self.work / ".app.qm-12345678"
        runs = {"app.py": "from quillmarsh.applications", "README.md": "# App\n\nA Quill"}
        users = {"README.md": "# Passwords are in the blue binder"}
        for mode in (0o000, 0o100, 0o300, 0o400, 0o500, 0o555, 0o700, 0o777):
            for files in (runs, users):
                with self.subTest(mode=oct(mode), runs=files is runs):
                    subprocess.run(["rm", "-rf", *map(str, self.work.iterdir())], check=True)
                    left.mkdir()
                    for name, text in files.items():
                        (left / name).write_text(text)
                        os.chown(left / name, 4242, 4242)
                    os.chown(left, 4242, 4242)
                    left.chmod(mode)
                    result = subprocess.run(self.qm_argv("new", "app"), user=4242, group=4242,
                                            extra_groups=[], cwd=self.work, env=self.env(),
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("def app(name: str) -> str:",
                                  (self.work / "app" / "app.py").read_text())
                    notes = [line for line in result.stderr.splitlines()
                             if line.startswith("Note:")]
                    looked_into = mode & 0o500 == 0o500
                    if files is runs and looked_into:
                        self.assertFalse(left.exists())
                        self.assertEqual(notes, [])
                        continue
                    self.assertEqual(left.stat().st_mode & 0o7777, mode)
                    self.assertEqual({p.name: p.read_text() for p in left.iterdir()}, files)
                    why = ("its README.md holds what qm new does not write" if looked_into else
                           "it cannot be read: Permission denied (os error 13)")
                    self.assertEqual(notes, [f"Note: left {left}, named like the folder of an "
                                             f"interrupted qm new: {why}"])

    WORK_FILES = {"thesis.tex": "\\section{One}\n", "sub/data.csv": "a,b\n"}

    def make_work(self) -> Path:
        """A fresh work folder of the user's with a file and a subfolder, the rest of the
        folder emptied."""
        subprocess.run(["rm", "-rf", *map(str, self.work.iterdir())], check=True)
        work = self.work / "work"
        for name, text in self.WORK_FILES.items():
            (work / name).parent.mkdir(parents=True, exist_ok=True)
            (work / name).write_text(text)
        return work

    def assertWhole(self, folder: Path) -> None:
        for name, text in self.WORK_FILES.items():
            self.assertEqual((folder / name).read_text(), text, name)

    # What a run traced for its steps leaves out: the calls of memory and futexes, whose number
    # may vary from run to run.
    UNSTEPPED = "!brk,mmap,munmap,mprotect,madvise,futex"

    @staticmethod
    def main_thread_calls(lines: list[str]) -> tuple[list[tuple[str, int, str]], set[str]]:
        """From the lines of `strace -f -qq` of qm, whose first names its main thread: the calls
        of the main thread in order, each with its number among the main thread's calls of its
        name and the rest of its line; and the names of the calls that another thread makes too
        (a watcher's poll, the writer's write). These are no steps to stop at: one may come at
        the moment of the main thread's, and the SIGCONT that lets the other thread go on would
        take the main thread's stop with it."""
        main = lines[0].split()[0]
        others = {call.group(1) for line in lines if line.split(maxsplit=1)[0] != main
                  for call in [re.match(r"\d+ +(?:<\.\.\. )?([a-z0-9_]+)[( ]", line)] if call}
        counts: dict[str, int] = {}
        calls = []
        for line in lines:
            call = re.match(rf"{main} +([a-z0-9_]+)\((.*)", line)
            if call:
                name, rest = call.groups()
                counts[name] = counts.get(name, 0) + 1
                calls.append((name, counts[name], rest))
        return calls, others

    def new_app_stopped_once(self, calls: str, stop_at: str, on_stop, on_line=lambda line: None,
                             user: int | None = None, umask: int = -1, when: int = 1):
        """qm new app under strace, which traces `calls` and stops qm (SIGSTOP) right after its
        `when`th `stop_at` call: `on_stop(pid)` then runs and must let qm go on. strace counts
        calls per thread, so another thread's such call (an interrupt's clean-up) stops qm
        again: it is let go at once. strace tells when qm has stopped, on a pipe of its own;
        each line of the trace goes to `on_line`. qm runs as `user` (and group) if given, under
        `umask` if given. Gives qm's status (as the trace tells it) and standard error."""
        as_user = [] if user is None else ["setpriv", f"--reuid={user}", f"--regid={user}",
                                           "--clear-groups"]
        trace_read, trace_write = os.pipe()
        # execve: the first line names qm's main thread.
        proc = self.start_traced(["strace", "-f", "-q", "-o", f"/dev/fd/{trace_write}", "-e",
                                  f"trace=execve,{calls}", "-e", "signal=SIGSTOP,SIGINT,SIGKILL",
                                  "-e",
                                  f"inject={stop_at}:signal=SIGSTOP:when={when}", *as_user],
                                 self.qm_argv("new", "app"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 pass_fds=(trace_write,), umask=umask)
        os.close(trace_write)
        stopped = qm = status = None
        try:
            with os.fdopen(trace_read) as trace:
                for line in trace:  # to its end, when strace ends
                    qm = qm or int(line.split(maxsplit=1)[0])
                    status = ending_in_trace(line, qm) if status is None else status
                    on_line(line)
                    if "--- stopped by SIGSTOP ---" not in line:
                        continue
                    if stopped is None:
                        stopped = int(line.split()[0])
                        on_stop(stopped)
                    else:
                        kill_if_running(int(line.split()[0]), signal.SIGCONT)
            _, err = proc.communicate(timeout=60)
        finally:
            end_traced(proc)
        self.assertIsNotNone(stopped, f"qm ended without a {stop_at} call: {err}")
        return proc.returncode if status is None else status, err

    @staticmethod
    def exchange(a: Path, b: Path) -> None:
        """renameat2(RENAME_EXCHANGE): the two names trade places at once."""
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.renameat2(-100, bytes(a), -100, bytes(b), 2) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")

    def test_a_swap_between_the_check_and_the_removal_leaves_the_users_folder_whole(self):
        """A killed run's folder and the user's work/ exchange names (renameat2 with
        RENAME_EXCHANGE, as anyone who may rename entries in the folder can) while qm new clears
        the folder: qm is stopped right after a step of the clearing, the names are exchanged
        and qm goes on. Whatever it removes is the killed run's; work/ keeps everything under
        the name it was given."""
        left = self.work / ".app.qm-12345678"
        # flock: as the run takes the killed run's folder; unlinkat: as it removes its first file.
        for stop in ("flock", "unlinkat"):
            with self.subTest(stop=stop):
                work = self.make_work()
                left.mkdir()
                (left / "app.py").write_text("from quillmarsh")

                def swap(pid: int) -> None:
                    self.exchange(left, work)
                    os.kill(pid, signal.SIGCONT)

                status, err = self.new_app_stopped_once(stop, stop, swap)
                self.assertEqual(status, 0, err)
                self.assertWhole(left)  # the user's folder, under the name the exchange gave it
                if stop == "flock":
                    # Locked, the killed run's folder is no longer under its name: it is left.
                    self.assertEqual({p.name: p.read_text() for p in work.iterdir()},
                                     {"app.py": "from quillmarsh"})
                    self.assertNotIn("Note:", err)
                else:
                    self.assertEqual(list(work.iterdir()), [])  # the killed run's, emptied
                    self.assertIn(f"Note: left {left}, named like the folder of an interrupted "
                                  "qm new: it was renamed while being removed\n", err)
                self.assertIn("def app(name: str) -> str:", (self.work / "app" / "app.py").read_text())

    def test_an_interrupt_removes_only_the_runs_own_folder(self):
        """Ctrl-C while the application is being built removes the folder it is built in, as the
        run made it: when someone exchanged that folder's name with the user's work/ meanwhile,
        work/ stays whole and a line says what was left. qm is stopped right after it flushes its
        first file for the exchange and the signal; once the signal is taken, nothing more is
        made or renamed."""
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        for exchange in (False, True):
            with self.subTest(exchange=exchange):
                work = self.make_work()
                build = None

                def note_build(line: str) -> None:
                    nonlocal build
                    made = re.search(r'mkdirat\(\d+, "(\.app\.qm-[0-9a-f]{8})", 0700\) = 0', line)
                    if made:
                        build = self.work / made.group(1)

                def interrupt(pid: int) -> None:
                    if exchange:
                        self.exchange(build, work)
                    # To the stopped thread, which takes it before it goes on.
                    self.assertEqual(libc.tgkill(pid, pid, signal.SIGINT), 0)
                    os.kill(pid, signal.SIGCONT)

                status, err = self.new_app_stopped_once("mkdirat,fsync", "fsync", interrupt,
                                                        note_build)
                self.assertEqual(status, 128 + signal.SIGINT, err)
                self.assertFalse((self.work / "app").exists())
                if exchange:
                    self.assertWhole(build)  # under the name the exchange gave it
                    self.assertEqual(list(work.iterdir()), [])  # the run's, emptied
                    self.assertIn(f"Note: left {build}, the folder this run built the application "
                                  "in: it was renamed while being removed\n", err)
                else:
                    self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["work"])
                    self.assertNotIn("Note:", err)

    def test_a_signal_at_any_step_of_the_clean_up_leaves_each_folder_gone_or_as_it_was(self):
        """Ctrl-C at each step of the clean-up, from the opening of the folder it lists to the
        making of the run's own: a killed run's folder (0555, a README and a module cut short)
        is gone or as it was; a folder of the user's under such a name (0555, a one-line README)
        and one that a running qm holds (0500, locked here) keep their entries and their modes,
        seen at each stop and at the end; qm ends with the signal. A first run, with no signal,
        lists the steps: the system calls of qm's main thread (but those of memory and futexes,
        whose number may vary, and those another thread makes too) and says which folder it
        left. Each further run stops qm
        (SIGSTOP, by strace) right after one of those calls, sends SIGINT to the stopped thread
        and lets it go on. qm runs as an ordinary user where the tests run as root."""
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        user = 4242 if os.geteuid() == 0 else None
        as_user = [] if user is None else ["setpriv", f"--reuid={user}", f"--regid={user}",
                                           "--clear-groups"]
        self.tmp.chmod(0o755)
        self.work.chmod(0o777)
        killed = self.work / ".app.qm-0123abcd"
        users = self.work / ".app.qm-12345678"
        held = self.work / ".app.qm-89abcdef"
        plan = {
            killed: (0o555, {"README.md": "# app\n\nA Quillmarsh", "app.py": "from quill"}),
            users: (0o555, {"README.md": "# Passwords are in the blue binder"}),
            held: (0o500, {"app.py": "from quillmarsh.applications import"}),
        }

        def snapshot(folder: Path):
            return (folder.stat().st_mode & 0o7777,
                    {p.name: p.read_text() for p in folder.iterdir()})

        def plant() -> None:
            for folder in self.work.iterdir():
                shutil.rmtree(folder)
            for folder, (mode, files) in plan.items():
                folder.mkdir()
                for name, text in files.items():
                    (folder / name).write_text(text)
                    if user is not None:
                        os.chown(folder / name, user, user)
                if user is not None:
                    os.chown(folder, user, user)
                folder.chmod(mode)

        def assertKept(*folders: Path) -> None:
            for folder in folders:
                self.assertEqual(snapshot(folder), plan[folder], folder)

        trace_file = self.tmp / "trace"
        plant()
        lock = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        first = self.run_traced(["strace", "-f", "-qq", "-o", trace_file, "-e",
                                 f"trace={self.UNSTEPPED}", *as_user], self.qm_argv("new", "app"))
        err = first.stderr.decode()
        self.assertEqual(first.status, 0, err)
        self.assertFalse(killed.exists())
        assertKept(users, held)
        self.assertEqual([line for line in err.splitlines() if line.startswith("Note:")],
                         [f"Note: left {users}, named like the folder of an interrupted qm new: "
                          "its README.md holds what qm new does not write"])
        calls, others = self.main_thread_calls(trace_file.read_text().splitlines())
        steps = []
        opened = False
        for name, nth, rest in calls:
            if name == "mkdirat" and '".app.qm-' in rest:
                break
            if opened and name not in others:
                steps.append((name, nth))
            opened = opened or (name == "openat" and
                                rest.startswith(f'AT_FDCWD, "{self.work}", O_RDONLY'))
        step_names = {name for name, _ in steps}
        # The steps reach over the whole clean-up: each folder is locked, one emptied.
        self.assertLessEqual({"getdents64", "flock", "fchmod", "unlinkat"}, step_names, steps)

        for name, nth in steps:
            with self.subTest(step=f"{name} #{nth}"):
                plant()
                fcntl.flock(lock, fcntl.LOCK_UN)
                os.close(lock)
                lock = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
                fcntl.flock(lock, fcntl.LOCK_EX)
                trace_read, trace_write = os.pipe()
                # strace counts each call on its own: only that one is traced, and the start
                # (execve), whose line names the main thread first.
                proc = self.start_traced(
                    ["strace", "-f", "-q", "-o", f"/dev/fd/{trace_write}", "-e",
                     f"trace=execve,{name}", "-e", "signal=SIGSTOP,SIGINT", "-e",
                     f"inject={name}:signal=SIGSTOP:when={nth}", *as_user],
                    self.qm_argv("new", "app"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    pass_fds=(trace_write,))
                os.close(trace_write)
                interrupted = False
                status = None
                try:
                    with os.fdopen(trace_read) as trace:
                        qm = taken_by = None
                        for line in trace:  # to its end, when strace ends
                            pid = int(line.split(maxsplit=1)[0])
                            qm = qm or pid
                            status = ending_in_trace(line, qm) if status is None else status
                            if "--- SIGSTOP {" in line:
                                taken_by = pid
                            elif "--- stopped by SIGSTOP ---" in line and pid == taken_by:
                                # Another thread's call of that number is let go at once.
                                taken_by = None
                                if pid == qm and not interrupted:
                                    assertKept(users, held)  # while qm is stopped
                                    # To the stopped thread, which takes it before it goes on.
                                    self.assertEqual(libc.tgkill(qm, qm, signal.SIGINT), 0)
                                    interrupted = True
                                kill_if_running(qm, signal.SIGCONT)
                    _, err = proc.communicate(timeout=60)
                finally:
                    end_traced(proc)
                self.assertTrue(interrupted, err)
                # Ended by the signal, or with its status once qm catches it; where strace
                # failed on a dying thread (see ending_in_trace), qm was ending, untold how.
                if status is not None or b"PTRACE_LISTEN" not in err:
                    self.assertIn(status, (-signal.SIGINT, 128 + signal.SIGINT), err)
                assertKept(users, held)
                if killed.exists():
                    assertKept(killed)
                self.assertFalse((self.work / "app").exists())
                self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                                 sorted(p.name for p in plan if p.exists()))

    def test_what_takes_the_name_of_a_folder_just_made_is_not_built_in(self):
        """Between making its folder and opening it, qm new looks the folder up by its name
        again: whoever may rename entries beside it can put a folder of the user's there (or
        a link to one), and another run's clean-up can take the empty folder away. Neither a
        folder of the user's is filled, renamed or given another mode, nor does the run fail
        for a name it can choose again. qm is stopped right after it makes its folder."""
        def swap_in_work(build: Path, work: Path) -> None:
            build.rename(self.tmp / "moved away")
            work.rename(build)

        def link_to_work(build: Path, work: Path) -> None:
            build.rename(self.tmp / "moved away")
            build.symlink_to(work)

        def run_another(build: Path, work: Path) -> None:
            other = self.qm("new", "app")
            self.assertEqual(other.status, 0, other.stderr)

        cases = [
            # what happens while qm is stopped, its status, the end of its standard error
            (swap_in_work, 0, "Learn more: https://docs.quillmarsh.com/applications/introduction\n"),
            (link_to_work, 0, "Learn more: https://docs.quillmarsh.com/applications/introduction\n"),
            (run_another, 1, "Error: 'app.py' already exists. use --force to overwrite, or choose "
                             "a different name.\n"),
        ]
        for meanwhile, status, end in cases:
            with self.subTest(meanwhile.__name__):
                work = self.make_work()
                work.chmod(0o700)
                subprocess.run(["rm", "-rf", str(self.tmp / "moved away")], check=True)
                build = None

                def note_build(line: str) -> None:
                    nonlocal build
                    made = re.search(r'mkdirat\(\d+, "(\.app\.qm-[0-9a-f]{8})", 0700\) = 0', line)
                    if made and build is None:  # the first: a second comes after a retry
                        build = self.work / made.group(1)

                def go_on(pid: int) -> None:
                    meanwhile(build, work)
                    os.kill(pid, signal.SIGCONT)

                result, err = self.new_app_stopped_once("mkdirat", "mkdirat", go_on, note_build)
                self.assertEqual(result, status, err)
                self.assertTrue(err.endswith(end), err)
                self.assertNotIn("Note:", err)
                app = self.work / "app"
                self.assertEqual(sorted(p.name for p in app.iterdir()), ["README.md", "app.py"])
                if meanwhile is run_another:
                    self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["app", "work"])
                    continue
                self.assertWhole(build)  # work/ itself, or through the link
                self.assertEqual(build.stat().st_mode & 0o7777, 0o700)
                if meanwhile is swap_in_work:
                    self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                                     [build.name, "app"])
                else:
                    self.assertTrue(build.is_symlink())
                    self.assertEqual(sorted(p.name for p in self.work.iterdir()),
                                     [build.name, "app", "work"])

    def test_under_a_umask_without_the_owners_bits_what_a_run_made_goes(self):
        """Under a umask of 277 a run's folder ends with no write bit (0500, its files 0400)
        before it is renamed into place. Under 777, whose modes would keep even the owner out,
        the folder keeps the owner's bits (0700, its files 0600) until it is in place. qm (an
        ordinary user: root reads any file) is stopped right there: after it gives its folder
        0500, or after it flushes its folder for the rename. Ctrl-C then removes the folder.
        Another run beside it leaves the folder as it is, mode and all, and whichever places
        the directory first gives it the modes of the umask. The folder of a run killed then
        goes with the next run. No note any time."""
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        self.tmp.chmod(0o755)
        os.chown(self.work, 4242, 4242)
        # the umask, where qm is stopped (the call, which of them), the mode its folder has then
        for mask, stop_at, when, mode in ((0o277, "fchmod", 1, 0o500),
                                          (0o777, "fsync", 3, 0o700)):
            def qm_new() -> subprocess.CompletedProcess:
                return subprocess.run(self.qm_argv("new", "app"), cwd=self.work, env=self.env(),
                                      capture_output=True, text=True, timeout=60, umask=mask,
                                      user=4242, group=4242, extra_groups=[])

            def build_folder() -> Path:
                folders = [p for p in self.work.iterdir() if p.name.startswith(".app.qm-")]
                self.assertEqual(len(folders), 1, folders)
                return folders[0]

            def assertModes(folder: Path, folder_mode: int, file_mode: int) -> None:
                self.assertEqual(folder.stat().st_mode & 0o7777, folder_mode, folder)
                for name in ("app.py", "README.md"):
                    self.assertEqual((folder / name).stat().st_mode & 0o7777, file_mode, name)

            # Taken by the other run when this one goes on after it (under 777 the other run's
            # directory cannot be looked into, which the error says instead).
            taken = ("'app.py' already exists" if mask == 0o277 else
                     f"{self.work}/app/README.md: Permission denied")
            for ending in ("SIGINT", "another run", "another run's clean-up", "SIGKILL"):
                with self.subTest(umask=oct(mask), ending=ending):
                    subprocess.run(["rm", "-rf", *map(str, self.work.iterdir())], check=True)
                    other_err = ""

                    def end(pid: int) -> None:
                        nonlocal other_err
                        folder = build_folder()
                        assertModes(folder, mode, mode & 0o600)
                        if ending == "another run":
                            other = qm_new()
                            self.assertEqual(other.returncode, 0, other.stderr)
                            self.assertNotIn("Note:", other.stderr)
                            assertModes(folder, mode, mode & 0o600)
                        elif ending == "another run's clean-up":
                            # The other run is stopped once it has made its own folder, after
                            # its clean-up: this one places the directory meanwhile.
                            def place_this_one(other_pid: int) -> None:
                                assertModes(folder, mode, mode & 0o600)
                                os.kill(pid, signal.SIGCONT)
                                wait_until(lambda: ended(pid), "the first run's end")
                                os.kill(other_pid, signal.SIGCONT)

                            status, other_err = self.new_app_stopped_once(
                                "mkdirat", "mkdirat", place_this_one, user=4242, umask=mask)
                            self.assertEqual(status, 1, other_err)
                            self.assertIn(taken, other_err)
                        else:
                            # To the stopped thread, which takes it before it goes on.
                            number = getattr(signal, ending)
                            self.assertEqual(libc.tgkill(pid, pid, number), 0)
                        kill_if_running(pid, signal.SIGCONT)  # it may have ended

                    status, err = self.new_app_stopped_once(stop_at, stop_at, end, user=4242,
                                                            umask=mask, when=when)
                    self.assertNotIn("Note:", err + other_err)
                    if ending == "SIGINT":
                        self.assertEqual(status, 128 + signal.SIGINT, err)
                        self.assertEqual(list(self.work.iterdir()), [])
                        continue
                    if ending == "SIGKILL":
                        assertModes(build_folder(), mode, mode & 0o600)
                        again = qm_new()
                        self.assertEqual(again.returncode, 0, again.stderr)
                        self.assertNotIn("Note:", again.stderr)
                    elif ending == "another run":
                        self.assertEqual(status, 1, err)
                        self.assertIn(taken, err)
                    else:
                        self.assertEqual(status, 0, err)
                    self.assertEqual([p.name for p in self.work.iterdir()], ["app"])
                    assertModes(self.work / "app", 0o777 & ~mask, 0o666 & ~mask)

    def test_under_a_umask_of_777_the_directory_gets_its_modes_once_in_place(self):
        """Under a umask of 777 the directory gets its modes (and its files theirs) right after
        the rename that places it. A run killed between the two leaves it whole with the owner's
        bits, and the next run refuses it as any second run does; Ctrl-C there lets the run give
        the modes before it ends. qm (an ordinary user) is stopped right after the rename."""
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        self.tmp.chmod(0o755)
        os.chown(self.work, 4242, 4242)
        app = self.work / "app"
        # the signal, qm's status (none for SIGKILL: strace may fail to tell it, see
        # ending_in_trace, and the modes tell where qm was killed), the modes of the directory
        # and of its files
        for number, status, folder_mode, file_mode in (
                (signal.SIGKILL, None, 0o700, 0o600),
                (signal.SIGINT, 128 + signal.SIGINT, 0o000, 0o000)):
            with self.subTest(signal=number):
                subprocess.run(["rm", "-rf", *map(str, self.work.iterdir())], check=True)

                def end(pid: int) -> None:
                    self.assertEqual(libc.tgkill(pid, pid, number), 0)
                    kill_if_running(pid, signal.SIGCONT)

                result, err = self.new_app_stopped_once("renameat2", "renameat2", end, user=4242,
                                                        umask=0o777)
                if status is not None:
                    self.assertEqual(result, status, err)
                self.assertEqual([p.name for p in self.work.iterdir()], ["app"])
                self.assertEqual(app.stat().st_mode & 0o7777, folder_mode)
                for name in ("app.py", "README.md"):
                    self.assertEqual((app / name).stat().st_mode & 0o7777, file_mode, name)
                self.assertIn("def app(name: str) -> str:", (app / "app.py").read_text())
                self.assertTrue((app / "README.md").read_text().startswith("# app\n"))
                if number == signal.SIGKILL:
                    again = subprocess.run(self.qm_argv("new", "app"), cwd=self.work,
                                           env=self.env(), capture_output=True, text=True,
                                           timeout=60, umask=0o777, user=4242, group=4242,
                                           extra_groups=[])
                    self.assertEqual(again.returncode, 1, again.stderr)
                    self.assertIn("'app.py' already exists", again.stderr)

    @staticmethod
    def umask() -> int:
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_bad_names(self):
        for name, err in [("class", "'class' is a Python keyword and cannot be used as an application name"),
                          ("my app!", "application name can only contain letters, numbers, hyphens, "
                                      "underscores, and spaces")]:
            result = self.qm("new", name)
            self.assertEqual((result.status, result.stderr), (1, f"Error: {err}\n"))
        self.assertEqual(list(self.work.iterdir()), [])



class TracedNew:
    """qm new NAME under strace, which traces `calls` (and the start, whose line names qm's
    main thread first) and makes the `injections`; the trace is read on a pipe of its own."""

    def __init__(self, case: TextQmTestCase, name: str, calls: str, injections: list[str]):
        trace_read, trace_write = os.pipe()
        tracer = ["strace", "-f", "-q", "-o", f"/dev/fd/{trace_write}", "-e",
                  f"trace=execve,{calls}", "-e", "signal=SIGSTOP,SIGINT,SIGKILL"]
        for injection in injections:
            tracer += ["-e", f"inject={injection}"]
        self.proc = case.start_traced(tracer, case.qm_argv("new", name),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      pass_fds=(trace_write,))
        os.close(trace_write)
        self.trace = os.fdopen(trace_read)
        case.addCleanup(self.trace.close)
        case.addCleanup(end_traced, self.proc)  # first
        self.qm: int | None = None
        self.status: int | None = None
        self.lines: list[str] = []  # the main thread's, as read so far

    def _read(self, line: str) -> int:
        pid = int(line.split(maxsplit=1)[0])
        self.qm = self.qm or pid
        if self.status is None:
            self.status = ending_in_trace(line, self.qm)
        if pid == self.qm:
            # A call that another thread's line cut in two is joined again.
            text = line.split(maxsplit=1)[1].strip()
            resumed = re.match(r"<\.\.\. [a-z0-9_]+ resumed>(.*)", text)
            if resumed and self.lines and self.lines[-1].endswith(" <unfinished ...>"):
                self.lines[-1] = self.lines[-1].removesuffix(" <unfinished ...>") + resumed.group(1)
            else:
                self.lines.append(text)
        return pid

    def until_stopped(self) -> None:
        """Reads the trace until qm's main thread has taken a SIGSTOP and stopped (the other
        threads stop with it, and go on with it)."""
        taken = False
        for line in self.trace:
            pid = self._read(line)
            if pid != self.qm:
                continue
            if "--- SIGSTOP {" in line:
                taken = True
            elif "--- stopped by SIGSTOP ---" in line and taken:
                return
        raise AssertionError(f"qm ended without stopping: {self.lines}")

    def to_end(self) -> tuple[int | None, str]:
        """Reads the trace to its end, when qm has ended: qm's status as the trace tells it
        (None where strace failed to, see ending_in_trace) and its standard error."""
        for line in self.trace:
            self._read(line)
        _, err = self.proc.communicate(timeout=60)
        return self.status, err


class NewRaceTest(TextQmTestCase):
    def test_a_run_that_opened_another_runs_folder_leaves_the_directory_it_placed(self):
        """Two runs for one name. Run B is stopped (SIGSTOP, by strace) right after it locks the
        folder it builds in. Run A lists the folder beside it, opens B's and is stopped before it
        tries the lock (strace makes that flock fail with EINTR, which A asks again, and stops A).
        B then goes on to its end and places the directory; A goes on, takes the lock B has let
        go and is stopped again right after it makes its own folder. The directory B placed
        keeps its files (the very files, as B wrote them), whether A then goes on to its end
        (refused: the module exists), is interrupted or is killed; A says nothing of a folder
        left. A runs for "App", whose README would differ in its title."""
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        app = self.work / "app"

        def snapshot() -> dict[str, tuple[int, bytes]]:
            return {p.name: (p.stat().st_ino, p.read_bytes()) for p in app.iterdir()}

        def index(lines: list[str], pattern: str, start: int = 0) -> tuple[int, re.Match]:
            for i in range(start, len(lines)):
                found = re.match(pattern, lines[i])
                if found:
                    return i, found
            self.fail(f"no line matches {pattern!r} in {lines[start:]}")

        for ending in ("to its end", "SIGINT", "SIGKILL"):
            with self.subTest(ending=ending):
                subprocess.run(["rm", "-rf", *map(str, self.work.iterdir())], check=True)
                b = TracedNew(self, "app", "mkdirat,flock,renameat2",
                              ["flock:signal=SIGSTOP:when=1"])
                b.until_stopped()
                # B's first flock is the lock on the folder it has made, and it holds it.
                _, made = index(b.lines, r'mkdirat\(\d+, "(\.app\.qm-[0-9a-f]{8})", 0700\) += 0$')
                build = made.group(1)
                flocks = [line for line in b.lines if line.startswith("flock(")]
                self.assertEqual(len(flocks), 1, b.lines)
                self.assertRegex(flocks[0], r"^flock\(\d+, LOCK_EX\) += 0$")
                self.assertGreater(b.lines.index(flocks[0]), b.lines.index(made.group(0)))

                a = TracedNew(self, "App", "openat,flock,mkdirat,renameat2,unlinkat",
                              ["flock:error=EINTR:signal=SIGSTOP:when=1",
                               "mkdirat:signal=SIGSTOP:when=1"])
                a.until_stopped()
                # A has opened B's folder and not yet locked it.
                at, path = index(a.lines,
                                 rf'openat\(\d+, "{re.escape(build)}", .*O_PATH.*\) += (\d+)$')
                at, opened = index(a.lines,
                                   rf'openat\({path.group(1)}, "\.", O_RDONLY.*\) += (\d+)$', at + 1)
                folder = opened.group(1)
                self.assertRegex(a.lines[at + 1], rf"^flock\({folder}, LOCK_EX\|LOCK_NB\) += -1 "
                                                  r"EINTR .*\(INJECTED\)$", a.lines)
                self.assertFalse(any(line.startswith("flock(") for line in a.lines[:at + 1]))

                os.kill(b.qm, signal.SIGCONT)
                b_status, b_err = b.to_end()
                self.assertEqual(b_status, 0, b_err)
                self.assertIn("application created successfully!\n", b_err)
                index(b.lines, rf'renameat2\(\d+, "{re.escape(build)}", \d+, "app", '
                               r"RENAME_NOREPLACE\) += 0$")
                placed = snapshot()
                self.assertEqual(sorted(placed), ["README.md", "app.py"])
                self.assertTrue(placed["README.md"][1].startswith(b"# app\n"))

                os.kill(a.qm, signal.SIGCONT)
                a.until_stopped()
                # A took the lock on the folder it opened, B having ended, and has made its own.
                retried, _ = index(a.lines, rf"flock\({folder}, LOCK_EX\|LOCK_NB\) += 0$", at + 2)
                own, _ = index(a.lines, r'mkdirat\(\d+, "\.app\.qm-[0-9a-f]{8}", 0700\) += 0$',
                               retried)
                if ending != "to its end":
                    # To the stopped thread, which takes it before it goes on.
                    number = getattr(signal, ending)
                    self.assertEqual(libc.tgkill(a.qm, a.qm, number), 0)
                kill_if_running(a.qm, signal.SIGCONT)
                a_status, a_err = a.to_end()

                self.assertEqual(snapshot(), placed, a.lines[at - 1:])
                # Nothing was removed from the folder A locked.
                self.assertFalse([line for line in a.lines[retried:own]
                                  if line.startswith("unlinkat(")], a.lines[at - 1:])
                self.assertNotIn("Note:", a_err)
                if ending == "to its end":
                    self.assertEqual(a_status, 1, a_err)
                    self.assertTrue(a_err.endswith(
                        "Error: 'app.py' already exists. use --force to overwrite, or choose a "
                        "different name.\n"), a_err)
                elif ending == "SIGINT":
                    self.assertEqual(a_status, 128 + signal.SIGINT, a_err)
                elif a_status is not None:
                    self.assertEqual(a_status, -signal.SIGKILL, a_err)


if __name__ == "__main__":
    unittest.main()
