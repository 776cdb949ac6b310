"""qm sbx cp in both directions against the fake sandbox proxy's file endpoint."""

from __future__ import annotations

import os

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
