"""Trust roots named by SSL_CERT_FILE: read only for a TLS connection, and only from a
regular file of bounded size, so that a device, a FIFO or a missing file never hangs or
breaks plain HTTP, and the error of a TLS connection names the file."""

import os
import subprocess
import unittest

from qmtest import QmTestCase, make_test_ca
from test_sbx_tunnel import TlsFront


class TrustRootsTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.fake.auth.add_api_key("k1", organization_id="org-1", project_id="proj-1")
        self.fifo = self.tmp / "roots.fifo"
        os.mkfifo(self.fifo)
        self.not_pem = self.tmp / "not.pem"
        self.not_pem.write_text("not a certificate\n")
        self.missing = self.tmp / "missing.pem"
        # (file, why it gives no roots)
        self.bad = [("/dev/zero", "not a regular file: a device"),
                    (str(self.fifo), "not a regular file: a named pipe (FIFO)"),
                    ("/proc/self/environ", "a kernel file: its size does not tell what it holds"),
                    (str(self.missing), "No such file or directory (os error 2)"),
                    (str(self.not_pem), "no PEM certificate in it")]

    def whoami(self, cert_file: str | None, url: str | None = None, cert_dir: str | None = None):
        env = {"QUILLMARSH_API_KEY": "k1", "SSL_CERT_FILE": cert_file, "SSL_CERT_DIR": cert_dir}
        if url is not None:
            env.update(QUILLMARSH_API_URL=url, QUILLMARSH_CLOUD_URL=url)
        # Well under the harness's own limit: a read that never ends fails here.
        return self.run_qm("whoami", env=env, timeout=20)

    def make_ca(self):
        return make_test_ca(self.tmp / "pki")

    def test_plain_http_never_reads_them(self):
        for cert_file, _ in self.bad:
            with self.subTest(cert_file):
                result = self.whoami(cert_file)
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(self.fake.last().bearer, "k1")

    def test_tls_names_the_file(self):
        ca, cert, key = self.make_ca()
        front = TlsFront(cert, key, self.fake.port)
        self.addCleanup(front.close)
        url = f"https://localhost:{front.port}"
        result = self.whoami(str(ca), url)
        self.assertEqual(result.status, 0, result.err)
        for cert_file, why in self.bad:
            with self.subTest(cert_file):
                result = self.whoami(cert_file, url)
                self.assertEqual(result.status, 1)
                self.assertIn(f"No CA certificates were loaded from SSL_CERT_FILE {cert_file} ({why})",
                              result.err)

    def test_folder_entries_under_hashed_names(self):
        # A folder named by SSL_CERT_DIR is read with the same care as the file: an entry under
        # the CA's hashed name that is a FIFO, a device or too large is passed over, whichever
        # entry a lookup by name would have opened first.
        ca, cert, key = self.make_ca()
        front = TlsFront(cert, key, self.fake.port)
        self.addCleanup(front.close)
        url = f"https://localhost:{front.port}"
        ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca)], check=True,
                                 capture_output=True, text=True).stdout.strip()

        def fifo(path):
            os.mkfifo(path)

        def zero(path):
            os.symlink("/dev/zero", path)

        def large(path):
            with open(path, "wb") as f:
                f.truncate((32 << 20) + 1)

        for name, make in [("fifo", fifo), ("device", zero), ("large", large)]:
            with self.subTest(name):
                d = self.tmp / f"certs-{name}"
                d.mkdir()
                make(d / f"{ca_hash}.0")
                result = self.whoami(None, url, cert_dir=str(d))
                self.assertEqual(result.status, 1)
                self.assertIn(f"No CA certificates were loaded from SSL_CERT_DIR {d}", result.err)
                self.assertEqual(self.whoami(None, cert_dir=str(d)).status, 0)
                # The CA under the next name beside it is found.
                (d / f"{ca_hash}.1").write_bytes(ca.read_bytes())
                result = self.whoami(None, url, cert_dir=str(d))
                self.assertEqual(result.status, 0, result.err)

    def test_folders_are_read_within_bounds(self):
        # A folder named by mistake (one of logs, disk images or a whole home) is not read for
        # minutes: past 10000 entries, or past 32 MiB of files in all, the error names the
        # folder and the limit. Each file here is under the one-file limit, and the CA beside
        # them would have been found.
        ca, cert, key = self.make_ca()
        front = TlsFront(cert, key, self.fake.port)
        self.addCleanup(front.close)
        url = f"https://localhost:{front.port}"
        ca_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca)], check=True,
                                 capture_output=True, text=True).stdout.strip()

        def large_files(d):
            (d / f"{ca_hash}.0").write_bytes(ca.read_bytes())
            for n in (1, 2):
                with open(d / f"{ca_hash}.{n}", "wb") as f:
                    f.truncate(20 << 20)  # sparse: costs no disk

        def many_entries(d):
            (d / "ca.pem").write_bytes(ca.read_bytes())
            for n in range(10000):
                (d / f"f{n}").touch()

        def within(d):
            (d / "ca.pem").write_bytes(ca.read_bytes())
            for n in range(9998):
                (d / f"f{n}").touch()
            with open(d / "big", "wb") as f:
                f.truncate((32 << 20) - ca.stat().st_size)

        for name, make, why in [
                ("large", large_files, "the files of SSL_CERT_DIR folder {} pass 32 MiB in all"),
                ("many", many_entries, "SSL_CERT_DIR folder {} has more than 10000 entries"),
                ("within", within, None)]:
            with self.subTest(name):
                d = self.tmp / f"certs-{name}"
                d.mkdir()
                make(d)
                result = self.whoami(None, url, cert_dir=f"{self.tmp / 'missing'}:{d}")
                if why is None:
                    self.assertEqual(result.status, 0, result.err)
                    continue
                self.assertEqual(result.status, 1)
                self.assertIn("No CA certificates were loaded: " + why.format(d), result.err)
                # Plain HTTP never looks at them.
                self.assertEqual(self.whoami(None, cert_dir=str(d)).status, 0)


if __name__ == "__main__":
    unittest.main()
