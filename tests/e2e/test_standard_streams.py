"""Standard streams the caller closed, and a reader that goes away: results never vanish
into a stand-in, and every command ends the same way when nobody reads its output."""

from __future__ import annotations

import os
import subprocess

from qmtest import QmTestCase

ALL_BYTES = bytes(range(256)) * 3
BAD_FD = "Bad file descriptor (os error 9)"


class StreamsCase(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        box = self.fake.sandboxes.add("box1", name="web")
        box.files["/f"] = ALL_BYTES
        box.files["/big"] = os.urandom(1 << 20)
        self.fake.account.add_secret("TOKEN", "t")

    # Commands whose results go to standard output.
    RESULTS = [
        ("sbx", "ls"),
        ("secrets", "ls"),
        ("git", "token"),
        ("git", "ls", "--json"),
        ("sbx", "cp", "web:/f", "/dev/stdout"),
    ]

    def run_with(self, args, preexec=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
        proc = subprocess.run(self.qm_argv(*args), stdin=stdin, stdout=stdout,
                              stderr=subprocess.PIPE, env=self.env(), cwd=str(self.work),
                              timeout=60, preexec_fn=preexec)
        return proc.returncode, proc.stderr.decode()


class ClosedAtStartTest(StreamsCase):
    def test_results_to_a_closed_standard_output_fail(self):
        for args in self.RESULTS:
            with self.subTest(command=" ".join(args)):
                code, err = self.run_with(args, preexec=lambda: os.close(1))
                self.assertEqual(code, 1, err)
                self.assertTrue(err.startswith("Error: IO error: ") and err.endswith(BAD_FD + "\n"),
                                err)

    def test_reading_a_closed_standard_input_fails_naming_the_file(self):
        code, err = self.run_with(("secrets", "set", "--env-file", "/dev/stdin"),
                                  preexec=lambda: os.close(0))
        self.assertEqual((code, err), (
            1, f"Error: failed to read env file /dev/stdin: {BAD_FD}\n"))
        self.assertEqual(self.fake.requests_to("PUT"), [])


class ReaderGoneTest(StreamsCase):
    """Whatever the command, a reader that went away ends it silently with 141, the status
    of a program that SIGPIPE ends."""

    def test_a_pipe_without_a_reader(self):
        # `version` and `whoami` shrug off a closed standard output, but not a reader gone.
        for args in [*self.RESULTS, ("sbx", "cp", "web:/f", "/dev/fd/1"), ("version",),
                     ("whoami",)]:
            with self.subTest(command=" ".join(args)):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    code, err = self.run_with(args, stdout=write_end)
                finally:
                    os.close(write_end)
                self.assertEqual((code, err), (141, ""))

    def test_a_reader_that_stops_early(self):
        script = ('"$@" sbx cp web:/big /dev/stdout | head -c 10 >/dev/null; '
                  'echo "${PIPESTATUS[0]}"')
        result = self.run_program(["bash", "-c", script, "bash", *self.qm_argv()])
        self.assertEqual((result.status, result.out, result.err), (0, "141\n", ""))
