"""qm sbx cp in both directions against the fake sandbox proxy's file endpoint."""

from __future__ import annotations

import io
import os
import shutil
import signal
import socket
import stat
import subprocess
import tarfile
import tempfile
import threading
from pathlib import Path

from qmtest import QmTestCase, wait_until

ALL_BYTES = bytes(range(256)) * 3


class CpTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")

    def test_upload_binary_file(self):
        (self.work / "blob.bin").write_bytes(ALL_BYTES)
        result = self.run_qm("sbx", "cp", "blob.bin", "web:/tmp/my file.bin")
        self.assertQm(result, 0, "blob.bin -> web:/tmp/my file.bin (768 bytes)\n", "")
        put = self.fake.last("PUT", "/api/v1/files")
        self.assertEqual(put.raw_query, "path=%2Ftmp%2Fmy%20file.bin")
        self.assertEqual(put.header("Content-Length"), "768")
        self.assertEqual(self.box.files["/tmp/my file.bin"], ALL_BYTES)

    def test_upload_empty_file_and_missing_source(self):
        (self.work / "empty").write_bytes(b"")
        self.assertQm(self.run_qm("sbx", "cp", "empty", "web:/tmp/"), 0,
                      "empty -> web:/tmp/ (0 bytes)\n", "")
        self.assertEqual(self.box.files["/tmp/"], b"")
        self.assertQm(self.run_qm("sbx", "cp", "missing", "web:/x"), 1, "",
                      "Error: Local file not found: missing\n")
        self.assertQm(self.run_qm("sbx", "cp", "missing/x", "web:/x"), 1, "",
                      "Error: Local file not found: missing/x\n")

    def test_a_source_that_is_no_regular_file_is_named(self):
        # Never 0 bytes with success, never a wait on a FIFO: what the source is, by name.
        os.mkfifo(self.work / "fifo")
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(str(self.work / "socket"))
        cases = [
            (".", "not a regular file: a directory", None),
            ("fifo", "not a regular file: a named pipe (FIFO)", None),
            ("socket", "not a regular file: a socket", None),
            ("/dev/stdin", "not a regular file: a named pipe (FIFO)", b"piped"),
            ("/dev/null", "not a regular file: a device", None),
            ("/proc/self/status", "a kernel file: its size does not tell what it holds", None),
            # A namespace handle: a regular file of size 0 that no read gets anything from.
            ("/proc/self/ns/net", "a kernel file: its size does not tell what it holds", None),
        ]
        for src, what, stdin in cases:
            with self.subTest(src):
                self.assertQm(self.run_qm("sbx", "cp", src, "web:/x", stdin=stdin, timeout=30), 1,
                              "", f"Error: IO error: failed to read {src}: {what}\n")
        self.assertEqual(self.fake.requests_to("PUT"), [])
        self.assertNotIn("/x", self.box.files)
        # Standard input redirected from a file is that file, sent whole.
        (self.work / "blob.bin").write_bytes(ALL_BYTES)
        with open(self.work / "blob.bin", "rb") as f:
            proc = subprocess.run(self.qm_argv("sbx", "cp", "/dev/stdin", "web:/x"), stdin=f,
                                  capture_output=True, env=self.env(), cwd=str(self.work),
                                  timeout=60)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (0, b"/dev/stdin -> web:/x (768 bytes)\n", b""))
        self.assertEqual(self.box.files["/x"], ALL_BYTES)

    def test_download_binary_into_file_and_directory(self):
        self.box.files["/tmp/a.bin"] = ALL_BYTES
        self.assertQm(self.run_qm("sbx", "cp", "web:/tmp/a.bin", "out.bin"), 0,
                      "web:/tmp/a.bin -> out.bin (768 bytes)\n", "")
        self.assertEqual((self.work / "out.bin").read_bytes(), ALL_BYTES)
        self.assertQm(self.run_qm("sbx", "cp", "web:/tmp/a.bin", "."), 0,
                      "web:/tmp/a.bin -> ./a.bin (768 bytes)\n", "")
        self.assertEqual((self.work / "a.bin").read_bytes(), ALL_BYTES)
        (self.work / "out").mkdir()
        self.box.files["/"] = b"root"
        self.assertQm(self.run_qm("sbx", "cp", "web:/", "out/"), 0,
                      "web:/ -> out/file (4 bytes)\n", "")
        self.assertEqual(sorted(os.listdir(self.work / "out")), ["file"])

    def test_download_errors_leave_dest_intact(self):
        dest = self.work / "keep.txt"
        dest.write_bytes(b"precious")
        self.assertQm(self.run_qm("sbx", "cp", "web:/nope", "keep.txt"), 1, "",
                      'Error: failed to download file (HTTP 404 Not Found): '
                      '{"message": "file not found: /nope"}\n')
        big = self.tmp / "big.bin"
        big.write_bytes(os.urandom(1 << 20))
        self.fake.files.serve("box1", "/big", str(big), cut_at=300000, piece=65536)
        result = self.run_qm("sbx", "cp", "web:/big", "keep.txt")
        self.assertEqual((result.status, result.out), (1, ""))
        self.assertTrue(result.err.startswith("Error: HTTP request failed"), result.err)
        self.assertEqual(dest.read_bytes(), b"precious")
        self.assertEqual(sorted(os.listdir(self.work)), ["keep.txt"])
        self.box.files["/f"] = b"x"
        result = self.run_qm("sbx", "cp", "web:/f", "nodir/")
        self.assertEqual((result.status, result.out), (1, ""))
        self.assertTrue(result.err.startswith("Error: IO error: "), result.err)
        self.assertEqual(sorted(os.listdir(self.work)), ["keep.txt"])

    def test_large_slow_download_streams(self):
        big = self.tmp / "big.bin"
        big.write_bytes(os.urandom(3 << 20))
        self.fake.files.serve("box1", "/big", str(big), piece=256 * 1024, delay=0.01)
        self.assertQm(self.run_qm("sbx", "cp", "web:/big", "copy.bin"), 0,
                      f"web:/big -> copy.bin ({3 << 20} bytes)\n", "")
        self.assertEqual((self.work / "copy.bin").read_bytes(), big.read_bytes())

    def test_side_errors(self):
        self.assertQm(self.run_qm("sbx", "cp", "ab:/x", "cd:/y"), 1, "",
                      "Error: Cannot copy between two sandboxes. One side must be local.\n")
        self.assertQm(self.run_qm("sbx", "cp", "C:/x", ":y"), 1, "",
                      "Error: One of src or dest must be a sandbox path (identifier:/path).\n")
        self.assertEqual(self.fake.requests, [])


class DownloadTargetTest(QmTestCase):
    """What a download does to a DEST that is not a plain regular file."""

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")
        self.box.files["/f"] = ALL_BYTES

    def cp(self, dest: str):
        return self.run_qm("sbx", "cp", "web:/f", dest)

    def test_links_are_followed_and_stay_links(self):
        (self.work / "real").write_bytes(b"old")
        (self.work / "sub").mkdir()
        cases = [
            # link name, what it points at, the file that must receive the bytes
            ("to-file", "real", self.work / "real"),
            ("to-nothing", "sub/new", self.work / "sub" / "new"),
            ("chain", "to-file", self.work / "real"),
        ]
        for name, target, receiver in cases:
            with self.subTest(link=name):
                link = self.work / name
                link.symlink_to(target)
                self.assertQm(self.cp(name), 0, f"web:/f -> {name} (768 bytes)\n", "")
                self.assertTrue(link.is_symlink())
                self.assertEqual(os.readlink(link), target)
                self.assertEqual(receiver.read_bytes(), ALL_BYTES)
        self.assertEqual(sorted(os.listdir(self.work / "sub")), ["new"])

    def test_dangling_link_into_a_missing_directory_fails_naming_dest(self):
        (self.work / "lost").symlink_to("nowhere/file")
        self.assertQm(self.cp("lost"), 1, "",
                      "Error: IO error: lost: No such file or directory (os error 2)\n")
        self.assertEqual(sorted(os.listdir(self.work)), ["lost"])

    def test_fifo_and_device_are_written_in_place(self):
        fifo = self.work / "pipe"
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
        reader.start()
        self.assertQm(self.cp("pipe"), 0, "web:/f -> pipe (768 bytes)\n", "")
        reader.join(10)
        self.assertEqual(got, [ALL_BYTES])
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        (self.work / "null").symlink_to("/dev/null")
        self.assertQm(self.cp("null"), 0, "web:/f -> null (768 bytes)\n", "")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertEqual(sorted(os.listdir(self.work)), ["null", "pipe"])

    def test_replacement_drops_set_id_bits(self):
        dest = self.work / "tool"
        dest.write_bytes(b"old")
        os.chmod(dest, 0o6750)
        self.assertQm(self.cp("tool"), 0, "web:/f -> tool (768 bytes)\n", "")
        self.assertEqual(stat.S_IMODE(os.stat(dest).st_mode), 0o750)
        self.assertEqual(dest.read_bytes(), ALL_BYTES)

    def test_replacement_keeps_hard_links_owner_and_group(self):
        dest = self.work / "shared"
        dest.write_bytes(b"old")
        os.link(dest, self.work / "alias")
        inode = os.stat(dest).st_ino
        self.assertQm(self.cp("shared"), 0, "web:/f -> shared (768 bytes)\n", "")
        self.assertEqual((os.stat(dest).st_ino, os.stat(dest).st_nlink), (inode, 2))
        self.assertEqual((self.work / "alias").read_bytes(), ALL_BYTES)
        self.assertEqual(sorted(os.listdir(self.work)), ["alias", "shared"])
        if os.geteuid() != 0:
            self.skipTest("only root may give a file away")
        theirs = self.work / "theirs"
        theirs.write_bytes(b"old")
        os.chown(theirs, 65534, 65534)
        os.chmod(theirs, 0o640)
        self.assertQm(self.cp("theirs"), 0, "web:/f -> theirs (768 bytes)\n", "")
        st = os.stat(theirs)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 65534, 0o640))
        self.assertEqual(theirs.read_bytes(), ALL_BYTES)


    def test_hard_linked_dest_survives_a_broken_or_interrupted_download(self):
        dest = self.work / "shared"
        dest.write_bytes(b"precious")
        os.link(dest, self.work / "alias")
        big = self.tmp / "big.bin"
        big.write_bytes(os.urandom(1 << 20))
        self.fake.files.serve("box1", "/cut", str(big), cut_at=300000, piece=65536)
        result = self.run_qm("sbx", "cp", "web:/cut", "shared")
        self.assertEqual((result.status, result.out), (1, ""))
        self.assertTrue(result.err.startswith("Error: HTTP request failed"), result.err)

        self.fake.files.serve("box1", "/slow", str(big), piece=4096, delay=0.05)
        proc = subprocess.Popen(self.qm_argv("sbx", "cp", "web:/slow", "shared"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(), cwd=str(self.work))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        wait_until(lambda: any(n.startswith(".shared.qm-") for n in os.listdir(self.work)),
                   "the temporary file")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, out, err), (143, b"", b""))
        self.assertEqual(sorted(os.listdir(self.work)), ["alias", "shared"])
        self.assertEqual(os.stat(dest).st_nlink, 2)
        self.assertEqual((self.work / "alias").read_bytes(), b"precious")


NOBODY = 65534


class OtherUserTest(QmTestCase):
    """DEST as the user may or may not write it: qm runs as nobody, or as root without the
    power over others' files (CAP_FOWNER), through setpriv."""

    def setUp(self) -> None:
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to run qm as another user")
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")
        self.box.files["/f"] = ALL_BYTES
        os.chmod(self.tmp, 0o755)
        for path in [self.home, *self.home.rglob("*"), self.work]:
            os.chown(path, NOBODY, NOBODY)

    def cp_as(self, setpriv: list[str], dest: Path):
        # The settings and credentials must be the running user's own (or root's) to be read.
        owner = NOBODY if setpriv == self.AS_NOBODY else 0
        for path in [self.home, *self.home.rglob("*")]:
            os.chown(path, owner, owner)
        proc = subprocess.run(["setpriv", *setpriv, *self.qm_argv("sbx", "cp", "web:/f", str(dest))],
                              stdin=subprocess.DEVNULL, capture_output=True, env=self.env(),
                              cwd=str(self.work), timeout=60)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    AS_NOBODY = ["--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups"]
    AS_ROOT_WITHOUT_FOWNER = ["--bounding-set", "-fowner"]

    def test_another_users_file_in_a_sticky_directory_is_written_in_place(self):
        sticky = self.tmp / "sticky"
        sticky.mkdir()
        os.chmod(sticky, 0o1777)
        os.chown(sticky, 4242, 4242)
        cases = [
            # who runs qm, the owner of DEST
            ("nobody", self.AS_NOBODY, 0),
            ("root without CAP_FOWNER", self.AS_ROOT_WITHOUT_FOWNER, 4343),
        ]
        for who, setpriv, owner in cases:
            with self.subTest(who=who):
                dest = sticky / f"theirs-{owner}"
                dest.write_bytes(b"old")
                os.chown(dest, owner, owner)
                os.chmod(dest, 0o666)
                inode = os.stat(dest).st_ino
                self.assertEqual(self.cp_as(setpriv, dest),
                                 (0, f"web:/f -> {dest} (768 bytes)\n", ""))
                st = os.stat(dest)
                self.assertEqual((st.st_ino, st.st_uid, stat.S_IMODE(st.st_mode)),
                                 (inode, owner, 0o666))
                self.assertEqual(dest.read_bytes(), ALL_BYTES)
        self.assertEqual(sorted(os.listdir(sticky)), ["theirs-0", "theirs-4343"])

    def test_a_file_the_user_writes_but_may_not_give_away_keeps_owner_group_and_mode(self):
        # A directory everyone may write to, not sticky: a rename would be allowed, but the
        # new file could not be given DEST's owner, group or bits; in place, DEST keeps them.
        shared = self.tmp / "shared"
        shared.mkdir()
        os.chmod(shared, 0o777)
        cases = [
            # who runs qm, DEST's owner, group and mode
            ("nobody, another's file", self.AS_NOBODY, 4242, 4242, 0o666),
            ("nobody, a group it is not in", self.AS_NOBODY, NOBODY, 4242, 0o664),
            ("root without CAP_FOWNER", self.AS_ROOT_WITHOUT_FOWNER, 4343, 4343, 0o666),
        ]
        for who, setpriv, owner, group, mode in cases:
            with self.subTest(who=who):
                dest = shared / f"dest-{owner}-{group}"
                dest.write_bytes(b"old")
                os.chown(dest, owner, group)
                os.chmod(dest, mode)
                self.assertEqual(self.cp_as(setpriv, dest),
                                 (0, f"web:/f -> {dest} (768 bytes)\n", ""))
                st = os.stat(dest)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (owner, group, mode))
                self.assertEqual(dest.read_bytes(), ALL_BYTES)
        self.assertEqual(len(os.listdir(shared)), len(cases))

    def test_a_source_the_user_may_not_read_is_named(self):
        # Not "not found": the system's own words, for the file and for a folder above it.
        locked = self.work / "locked"
        locked.mkdir()
        (locked / "inside").write_bytes(b"x")
        os.chmod(locked, 0o700)
        secret = self.work / "secret"
        secret.write_bytes(b"x")
        os.chmod(secret, 0o600)
        for src in [secret, locked / "inside"]:
            with self.subTest(src=src.name):
                proc = subprocess.run(["setpriv", *self.AS_NOBODY,
                                       *self.qm_argv("sbx", "cp", str(src), "web:/x")],
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      env=self.env(), cwd=str(self.work), timeout=60)
                self.assertEqual((proc.returncode, proc.stderr.decode()), (
                    1, f"Error: IO error: failed to read {src}: Permission denied (os error 13)\n"))
        self.assertEqual(self.fake.requests_to("PUT"), [])

    def test_a_file_the_user_may_not_write_is_refused(self):
        # The user's own directory takes a rename; the file still refuses a redirection.
        cases = [
            # name, owner, mode, a second hard link
            ("read-only", NOBODY, 0o444, False),
            ("read-only-linked", NOBODY, 0o444, True),
            ("roots", 0, 0o644, False),
            ("roots-linked", 0, 0o644, True),
        ]
        for name, owner, mode, linked in cases:
            with self.subTest(dest=name):
                dest = self.work / name
                dest.write_bytes(b"old")
                os.chown(dest, owner, owner)
                os.chmod(dest, mode)
                if linked:
                    os.link(dest, self.work / f"{name}.alias")
                shell = subprocess.run(["setpriv", *self.AS_NOBODY, "sh", "-c", f": > {name}"],
                                       cwd=str(self.work), capture_output=True)
                self.assertNotEqual(shell.returncode, 0)  # as a shell's redirection
                self.assertEqual(self.cp_as(self.AS_NOBODY, dest), (
                    1, "", f"Error: IO error: {dest}: Permission denied (os error 13)\n"))
                st = os.stat(dest)
                self.assertEqual((dest.read_bytes(), st.st_uid, stat.S_IMODE(st.st_mode)),
                                 (b"old", owner, mode))
        self.assertEqual(len(os.listdir(self.work)), 6)

    def test_own_standard_output_in_a_directory_without_room(self):
        locked = self.tmp / "locked"
        locked.mkdir()
        out = locked / "out"
        out.write_bytes(b"old")
        os.chown(out, NOBODY, NOBODY)
        os.chmod(locked, 0o755)
        with open(out, "wb") as stdout:
            proc = subprocess.run(["setpriv", *self.AS_NOBODY,
                                   *self.qm_argv("sbx", "cp", "web:/f", "/dev/stdout")],
                                  stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                  env=self.env(), cwd=str(self.work), timeout=60)
        self.assertEqual((proc.returncode, proc.stderr),
                         (0, b"web:/f -> /dev/stdout (768 bytes)\n"))
        self.assertEqual(out.read_bytes(), ALL_BYTES)
        self.assertEqual(os.listdir(locked), ["out"])


class FullDiskTest(QmTestCase):
    """A DEST written in place (it has two links) on a small tmpfs: the new contents fit beside
    the temporary file only once the old ones are gone, so the disk fills up halfway through
    the copy unless the room was taken first."""

    def setUp(self) -> None:
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs")
        self.disk = self.tmp / "disk"
        self.disk.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1536k", "tmpfs", str(self.disk)],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs")
        self.addCleanup(subprocess.run, ["umount", "-l", str(self.disk)], capture_output=True)
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")

    def test_a_full_disk_leaves_a_linked_dest_whole(self):
        big = self.tmp / "big.bin"
        big.write_bytes(os.urandom(1 << 20))
        self.fake.files.serve("box1", "/big", str(big), piece=65536)
        dest = self.disk / "keep"
        old = os.urandom(100000)
        dest.write_bytes(old)
        os.link(dest, self.disk / "alias")
        self.assertQm(self.run_qm("sbx", "cp", "web:/big", str(dest)), 1, "",
                      f"Error: IO error: {dest}: No space left on device (os error 28)\n")
        self.assertEqual(dest.read_bytes(), old)
        self.assertEqual(sorted(os.listdir(self.disk)), ["alias", "keep"])
        # With room for both, the same copy goes through.
        small = big.read_bytes()[:600000]
        self.box.files["/small"] = small
        self.assertQm(self.run_qm("sbx", "cp", "web:/small", str(dest)), 0,
                      f"web:/small -> {dest} (600000 bytes)\n", "")
        self.assertEqual((self.disk / "alias").read_bytes(), small)
        self.assertEqual(sorted(os.listdir(self.disk)), ["alias", "keep"])


class DescriptorTest(QmTestCase):
    """/dev/fd/N reaches a descriptor: only one that qm was started with is written through."""

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")
        self.box.files["/f"] = ALL_BYTES

    def test_descriptors_of_qms_own_are_refused(self):
        for n in range(3, 8):
            dest = f"/dev/fd/{n}"
            with self.subTest(dest=dest):
                self.assertQm(self.run_qm("sbx", "cp", "web:/f", dest), 1, "",
                              f"Error: IO error: {dest}: Bad file descriptor (os error 9)\n")
        self.assertEqual(len(self.fake.requests_to("GET", "/api/v1/files")), 5)

    def test_standard_output_closed_at_start(self):
        for dest in ["/dev/stdout", "/dev/fd/1"]:
            with self.subTest(dest=dest):
                proc = subprocess.run(self.qm_argv("sbx", "cp", "web:/f", dest),
                                      stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      env=self.env(), cwd=str(self.work), timeout=60,
                                      preexec_fn=lambda: os.close(1))
                self.assertEqual((proc.returncode, proc.stderr.decode()), (
                    1, f"Error: IO error: {dest}: Bad file descriptor (os error 9)\n"))

    def test_a_descriptor_given_at_start_is_written(self):
        read_end, write_end = os.pipe()
        with open(read_end, "rb") as reader:
            proc = subprocess.run(self.qm_argv("sbx", "cp", "web:/f", f"/dev/fd/{write_end}"),
                                  stdin=subprocess.DEVNULL, capture_output=True, env=self.env(),
                                  cwd=str(self.work), timeout=60, pass_fds=[write_end])
            os.close(write_end)
            self.assertEqual((proc.returncode, proc.stderr), (0, b""))
            self.assertEqual(proc.stdout, f"web:/f -> /dev/fd/{write_end} (768 bytes)\n".encode())
            self.assertEqual(reader.read(), ALL_BYTES)

    def test_a_file_given_as_a_descriptor_gets_the_data_at_its_offset(self):
        """`/dev/fd/3` or `/dev/stderr` leading to a regular file: the data goes through the
        descriptor itself, between what the shell wrote before and after, as `>&3` would."""
        cases = [
            # how the shell opens the file as descriptor N, N, DEST
            ("exec 3>log", 3, "/dev/fd/3"),
            ("exec 3>>log", 3, "/proc/self/fd/3"),
            ("exec 3<>log", 3, "/dev/fd/3"),
            ("exec 2>log", 2, "/dev/stderr"),
        ]
        for opening, fd, dest in cases:
            with self.subTest(opening=opening, dest=dest):
                log = self.work / "log"
                log.unlink(missing_ok=True)
                script = (f'{opening}; echo before >&{fd}; "$@" sbx cp web:/f {dest}; '
                          f'status=$?; echo after >&{fd}; exit $status')
                result = self.run_program(["bash", "-c", script, "bash", *self.qm_argv()])
                self.assertEqual((result.status, result.out),
                                 (0, f"web:/f -> {dest} (768 bytes)\n"))
                self.assertEqual(log.read_bytes(), b"before\n" + ALL_BYTES + b"after\n")
                self.assertEqual(sorted(os.listdir(self.work)), ["log"])
        # One open for reading only takes nothing, as for the shell, and the file stays.
        (self.work / "log").write_bytes(b"old")
        result = self.run_program(["bash", "-c", 'exec 3<log; exec "$@" sbx cp web:/f /dev/fd/3',
                                   "bash", *self.qm_argv()])
        self.assertQm(result, 1, "", "Error: IO error: /dev/fd/3: Bad file descriptor (os error 9)\n")
        self.assertEqual((self.work / "log").read_bytes(), b"old")

    def test_a_full_device_is_named(self):
        self.assertQm(self.run_qm("sbx", "cp", "web:/f", "/dev/full"), 1, "",
                      "Error: IO error: /dev/full: No space left on device (os error 28)\n")


class StandardOutputTest(QmTestCase):
    """DEST names standard output through /dev/stdout, /dev/fd/1, a link to /proc/self/fd/1 or
    the path of the file it is: the data goes through descriptor 1 itself and the result line
    to standard error."""

    LINE = "web:/f -> {} (768 bytes)\n"

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")
        self.box.files["/f"] = ALL_BYTES
        (self.work / "own-link").symlink_to("/proc/self/fd/1")

    DESTS = ["/dev/stdout", "/dev/fd/1", "own-link"]

    def test_a_pipe_gets_the_data_alone(self):
        for dest in self.DESTS:
            with self.subTest(dest=dest):
                self.assertQm(self.run_qm("sbx", "cp", "web:/f", dest), 0,
                              ALL_BYTES, self.LINE.format(dest))
        self.assertTrue((self.work / "own-link").is_symlink())
        self.assertEqual(sorted(os.listdir(self.work)), ["own-link"])

    def test_a_socket_gets_the_data_alone(self):
        for dest in self.DESTS:
            with self.subTest(dest=dest):
                ours, theirs = socket.socketpair()
                with ours:
                    with theirs:
                        proc = subprocess.Popen(
                            self.qm_argv("sbx", "cp", "web:/f", dest), stdin=subprocess.DEVNULL,
                            stdout=theirs.fileno(), stderr=subprocess.PIPE, env=self.env(),
                            cwd=str(self.work))
                    got = b""
                    while chunk := ours.recv(65536):
                        got += chunk
                _, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, got, err),
                                 (0, ALL_BYTES, self.LINE.format(dest).encode()))

    def test_a_file_gets_the_data_where_the_shell_put_it(self):
        shm = Path("/dev/shm")
        places = [self.tmp] + ([shm] if shm.is_dir() and os.access(shm, os.W_OK) else [])
        for place in places:
            for dest in [*self.DESTS, "out.bin"]:
                for mode, before, after in [("wb", b"old", ALL_BYTES),  # > out.bin
                                            ("ab", b"old", b"old" + ALL_BYTES)]:  # >> out.bin
                    with self.subTest(place=str(place), dest=dest, mode=mode):
                        out = Path(tempfile.mkdtemp(dir=place)) / "out.bin"
                        self.addCleanup(shutil.rmtree, out.parent)
                        out.write_bytes(before)
                        os.link(out, out.parent / "alias")
                        inode = os.stat(out).st_ino
                        with open(out, mode) as stdout:
                            proc = subprocess.run(self.qm_argv("sbx", "cp", "web:/f", dest),
                                                  stdin=subprocess.DEVNULL, stdout=stdout,
                                                  stderr=subprocess.PIPE, env=self.env(),
                                                  cwd=str(out.parent if dest == "out.bin"
                                                          else self.work), timeout=60)
                        self.assertEqual((proc.returncode, proc.stderr.decode()),
                                         (0, self.LINE.format(dest)))
                        self.assertEqual(out.read_bytes(), after)
                        self.assertEqual(os.stat(out).st_ino, inode)
                        self.assertEqual(sorted(os.listdir(out.parent)), ["alias", "out.bin"])

    def test_a_tar_archive_through_a_pipe(self):
        tree = self.tmp / "tree"
        (tree / "sub").mkdir(parents=True)
        (tree / "a.txt").write_text("alpha\n")
        (tree / "sub" / "b.bin").write_bytes(ALL_BYTES)
        archive = io.BytesIO()
        with tarfile.open(fileobj=archive, mode="w") as tar:
            tar.add(tree, arcname=".")
        self.box.files["/a.tar"] = archive.getvalue()
        dest = self.tmp / "unpacked"
        dest.mkdir()
        qm = subprocess.Popen(self.qm_argv("sbx", "cp", "web:/a.tar", "/dev/stdout"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=self.env(), cwd=str(self.work))
        tar = subprocess.run(["tar", "xf", "-", "-C", str(dest)], stdin=qm.stdout,
                             capture_output=True, timeout=60)
        qm.stdout.close()
        _, err = qm.communicate(timeout=60)
        self.assertEqual((tar.returncode, tar.stderr), (0, b""))
        self.assertEqual((qm.returncode, err.decode()),
                         (0, f"web:/a.tar -> /dev/stdout ({len(archive.getvalue())} bytes)\n"))
        self.assertEqual((dest / "a.txt").read_text(), "alpha\n")
        self.assertEqual((dest / "sub" / "b.bin").read_bytes(), ALL_BYTES)
