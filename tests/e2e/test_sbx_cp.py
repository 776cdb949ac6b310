"""qm sbx cp in both directions against the fake sandbox proxy's file endpoint."""

from __future__ import annotations

import os
import stat
import threading

from qmtest import QmTestCase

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
