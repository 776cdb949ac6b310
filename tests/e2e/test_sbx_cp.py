"""qm sbx cp in both directions against the fake sandbox proxy's file endpoint."""

from __future__ import annotations

import os
import signal
import socket
import stat
import subprocess
import threading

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
        self.assertQm(self.run_qm("sbx", "cp", ".", "web:/x"), 1, "",
                      "Error: Local file not found: .\n")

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


class StandardOutputTest(QmTestCase):
    """DEST names standard output through /dev/stdout, /dev/fd/1 or a link to /proc/self/fd/1:
    what the descriptor is decides between streaming into it and replacing a file."""

    LINE = "web:/f -> {} (768 bytes)\n"

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.box = self.fake.sandboxes.add("box1", name="web")
        self.box.files["/f"] = ALL_BYTES
        (self.work / "own-link").symlink_to("/proc/self/fd/1")

    DESTS = ["/dev/stdout", "/dev/fd/1", "own-link"]

    def test_a_pipe_gets_the_data_then_the_line(self):
        for dest in self.DESTS:
            with self.subTest(dest=dest):
                self.assertQm(self.run_qm("sbx", "cp", "web:/f", dest), 0,
                              ALL_BYTES + self.LINE.format(dest).encode(), "")
        self.assertTrue((self.work / "own-link").is_symlink())
        self.assertEqual(sorted(os.listdir(self.work)), ["own-link"])

    def test_a_socket_gets_the_data_then_the_line(self):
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
                                 (0, ALL_BYTES + self.LINE.format(dest).encode(), b""))

    def test_a_file_is_replaced_where_it_is(self):
        for dest in self.DESTS:
            with self.subTest(dest=dest):
                out = self.tmp / "out.bin"
                out.write_bytes(b"old")
                with open(out, "wb") as stdout:
                    proc = subprocess.run(self.qm_argv("sbx", "cp", "web:/f", dest),
                                          stdin=subprocess.DEVNULL, stdout=stdout,
                                          stderr=subprocess.PIPE, env=self.env(),
                                          cwd=str(self.work), timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                # The result line went to the descriptor, the file that was replaced.
                self.assertEqual(out.read_bytes(), ALL_BYTES)
                self.assertEqual(sorted(p.name for p in self.tmp.iterdir() if p.is_file()),
                                 ["out.bin"])
