"""The qm entry point as a new user meets it: statuses, standard output and standard error."""

import os
import shutil
import subprocess
import tempfile
import unittest

QM = os.environ.get("QM_BIN", "qm")

MISSING_COMMAND = (
    b"error: 'qm' requires a subcommand but one was not provided\n\n"
    b"Usage: qm [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"
)


class ShippedBuildTest(unittest.TestCase):
    def test_shipped_binary_reads_no_test_switch(self):
        shipped = os.environ.get("QM_SHIPPED_BIN")
        if not shipped:
            self.skipTest("QM_SHIPPED_BIN not set")
        with open(shipped, "rb") as f:
            self.assertNotIn(b"QM_FAKE_SLEEP", f.read())


class StartTest(unittest.TestCase):
    def test_start_maps_neither_fmt_nor_icu(self):
        # fmt is compiled in and ICU opened only when a text needs it: both are shared objects
        # every run would otherwise map and relocate.
        binary = shutil.which(QM) or QM
        r = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True)
        needed = [line.split("[", 1)[1].rstrip("]") for line in r.stdout.splitlines()
                  if "(NEEDED)" in line]
        self.assertIn("libc.so.6", needed)
        for name in needed:
            self.assertFalse(name.startswith(("libfmt.", "libicu")), needed)


class EntryTest(unittest.TestCase):
    def setUp(self):
        self._home = tempfile.TemporaryDirectory()
        self.home = self._home.name
        self.env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
        }

    def tearDown(self):
        self._home.cleanup()

    def run_qm(self, *args, env=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        return subprocess.run(
            [QM, *args], capture_output=True, env=full_env, cwd=self.home, timeout=60
        )

    def test_no_command(self):
        r = self.run_qm()
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, MISSING_COMMAND)
        self.assertEqual(len(MISSING_COMMAND.rstrip(b"\n")), 126)

    def test_no_command_with_malformed_settings(self):
        config = os.path.join(self.home, ".config", "quillmarsh")
        os.makedirs(config)
        with open(os.path.join(config, ".quillmarsh_config"), "w") as f:
            f.write("this is [ not toml\n")
        r = self.run_qm("--debug")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", MISSING_COMMAND))

    def test_settings_paths_that_are_not_files(self):
        # A FIFO (or a directory) where a settings or credentials file belongs must not hang
        # the run: it is skipped with one line on standard error that says why.
        config = os.path.join(self.home, ".config", "quillmarsh")
        for name in (".quillmarsh_config", "credentials.toml"):
            for kind in ("fifo", "dir"):
                with self.subTest(name=name, kind=kind):
                    os.makedirs(config, exist_ok=True)
                    path = os.path.join(config, name)
                    if kind == "fifo":
                        os.mkfifo(path)
                    else:
                        os.mkdir(path)
                    try:
                        r = self.run_qm("version")
                    finally:
                        os.remove(path) if kind == "fifo" else os.rmdir(path)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, b"qm 0.5.57\n")
                    why = "a named pipe (FIFO)" if kind == "fifo" else "a directory"
                    self.assertEqual(
                        r.stderr,
                        f"Warning: {path} was not read: not a regular file: {why}\n".encode())

    def test_version(self):
        for args in (["--version"], ["-V"], ["version"], ["vers"]):
            r = self.run_qm(*args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"qm 0.5.57\n", b""), args)

    def test_help(self):
        r = self.run_qm("--help", env={"QUILLMARSH_API_KEY": "k-hidden-value", "QUILLMARSH_PAT": "p-hidden-value"})
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        self.assertTrue(r.stdout.startswith(b"Quillmarsh CLI v0.5.57\n\nUsage: qm [OPTIONS] [COMMAND]\n"))
        self.assertTrue(r.stdout.endswith(b"  Use 'qm login' to obtain a PAT interactively\n"))
        self.assertNotIn(b"hidden-value", r.stdout)
        self.assertEqual(self.run_qm("-h").stdout, r.stdout.replace(b"k-hidden-value", b""))
        self.assertEqual(self.run_qm("help").stdout, self.run_qm("-h").stdout)

    def test_usage_errors_end_with_status_2(self):
        r = self.run_qm("whoami", "--api-url", "X")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(
            r.stderr,
            b"error: unexpected argument '--api-url' found\n\n"
            b"Usage: qm whoami [OPTIONS]\n\nFor more information, try '--help'.\n",
        )
        # Whatever the command: also a bare group and a word the group does not have.
        for args in (["version"], ["sbx"], ["sbx", "nosuch"]):
            with self.subTest(args=args):
                r = self.run_qm(*args, env={"QUILLMARSH_DEBUG": "1"})
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(
                    r.stderr,
                    b"error: invalid value '1' for '--debug'\n  [possible values: true, false]\n\n"
                    b"Usage: qm [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n",
                )
        r = self.run_qm("sbx", "--help", env={"QUILLMARSH_DEBUG": "1"})
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"Manage sandboxes\n"), r.stdout)

    def test_non_utf8_value_is_refused(self):
        r = subprocess.run(
            [QM, "--api-url", b"\xff", "version"], capture_output=True, env=self.env, timeout=60
        )
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith(b"error: invalid UTF-8 was detected in one or more arguments\n"))

    def test_bare_group_prints_help_on_stderr(self):
        r = self.run_qm("secrets")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertTrue(r.stderr.startswith(b"Manage secrets\n\nUsage: qm secrets <COMMAND>\n"))
        asked = self.run_qm("secrets", "--help")
        self.assertEqual((asked.returncode, asked.stdout, asked.stderr), (0, r.stderr, b""))

    # A personal access token with organization and project lets the project guard pass
    # without asking anything or touching the network.
    PROJECT = {
        "QUILLMARSH_PAT": "test-token",
        "QUILLMARSH_ORGANIZATION_ID": "org-1",
        "QUILLMARSH_PROJECT_ID": "proj-1",
        "QUILLMARSH_API_URL": "http://127.0.0.1:9",
    }

    def test_error_report(self):
        self.env.update(self.PROJECT)
        r = self.run_qm("sbx", "logs")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"Error: logs requires a sandbox ID or the 'streams' subcommand\n")
        r = self.run_qm("sbx", "checkpoint")
        self.assertEqual(
            (r.returncode, r.stderr),
            (1, b"Error: checkpoint requires a sandbox ID or the 'ls' subcommand\n"),
        )
        r = self.run_qm("sbx", "create", "--disk", "18014398509481984")
        self.assertEqual((r.returncode, r.stderr), (1, b"Error: --disk is too large to convert to MiB\n"))

    def test_error_report_with_debug(self):
        self.env.update(self.PROJECT)
        plain = b"Error: ssh requires a sandbox ID or name, or the 'keys' subcommand\n"
        for args, env in ((["--debug", "sbx", "ssh"], {}), (["sbx", "ssh"], {"QUILLMARSH_DEBUG": "true"})):
            r = self.run_qm(*args, env=env)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(r.stderr.startswith(plain + b"\nDebug info:\n  Usage("), r.stderr)
            self.assertTrue(r.stderr.endswith(b")\n"), r.stderr)
        r = self.run_qm("sbx", "ssh", env={"QUILLMARSH_DEBUG": "false"})
        self.assertEqual(r.stderr, plain)

    def test_cause_chain(self):
        # The HTTP error's own text stands in the first line, so only its underlying cause
        # gets a "Caused by" line; the API key never appears.
        secret = "qm-secret-key-0123456789"
        r = self.run_qm(
            "whoami",
            env={"QUILLMARSH_API_KEY": secret, "QUILLMARSH_API_URL": "http://127.0.0.1:1"},
        )
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        lines = r.stderr.decode().splitlines()
        self.assertEqual(
            lines[0],
            "Error: HTTP request failed: error sending request for url "
            "(http://127.0.0.1:1/platform/v1/keys/introspect)",
        )
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertRegex(lines[1], r"^  Caused by: \S.*127\.0\.0\.1")
        self.assertNotIn(secret.encode(), r.stderr)


if __name__ == "__main__":
    unittest.main()
