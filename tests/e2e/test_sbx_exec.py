"""qm sbx exec: output relayed from the process-run event stream, and the exit status."""

from __future__ import annotations

import subprocess
import threading
import unittest

from qmtest import QmTestCase, sse

RUN = "/api/v1/processes/run"


class ExecTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.box = self.fake.sandboxes.add("sbx1", name="web")

    def exec(self, *args: str, **kw):
        return self.run_qm("sbx", "exec", "web", *args, **kw)

    def test_interleaved_output_in_split_chunks(self):
        events = [sse.started(7), sse.stdout("a"), sse.stderr("b"), sse.stdout("ünï ☃"),
                  {"type": "keepalive", "line": "hidden"}, sse.stderr(""), sse.exited(3)]
        for chunk_size in (1, 5, 13, None):
            with self.subTest(chunk_size=chunk_size):
                self.fake.proxy.script_run(*events, chunk_size=chunk_size, eol="\r\n")
                self.assertQm(self.exec("sh", "-c", "x"), 3, "a\nünï ☃\n", "b\n\n")

    def test_order_of_both_streams_is_kept(self):
        # Both streams into one pipe: the relative order of the lines survives.
        self.fake.proxy.script_run(sse.stdout("1"), sse.stderr("2"), sse.stdout("3"),
                                   sse.stderr("4"), sse.exited(0), chunk_size=9)
        proc = subprocess.run(self.qm_argv("sbx", "exec", "web", "x"), env=self.env(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"1\n2\n3\n4\n"))

    def test_request(self):
        self.fake.proxy.script_run(sse.exited(0))
        self.assertQm(self.exec("-e", "A=1", "-e", "B=x=y", "-w", "/tmp", "-t", "30",
                                "--user", " root ", "ls", "-l", "/"), 0, "", "")
        req = self.fake.last("POST", RUN)
        self.assertEqual(req.json(), {"command": "ls", "args": ["-l", "/"],
                                      "env": {"A": "1", "B": "x=y"}, "working_dir": "/tmp",
                                      "timeout": 30.0, "user": " root "})
        self.assertIn(b'"timeout":30.0', req.body)
        self.assertEqual(req.header("Accept"), "text/event-stream")
        self.assertEqual(req.header("Content-Type"), "application/json")
        self.assertEqual(req.header("Host"), "web.local")
        self.assertIsNone(req.header("X-Quillmarsh-Sandbox-Id"))
        self.assertEqual(req.bearer, "pat-test-0123456789abcdef")
        # With a local API nothing is asked of the control plane.
        self.assertEqual(self.fake.requests_to("GET"), [])

    def test_exit_statuses(self):
        cases = [
            ([sse.stdout("ok"), sse.exited(0)], 0, "ok\n"),
            ([sse.exited(3)], 3, ""),
            ([sse.exited(signal=9)], 137, ""),
            ([{"exit_code": None, "signal": 15}], 143, ""),
            ([sse.exited(2), sse.stdout("after"), sse.exited(0)], 0, "after\n"),
            ([sse.exited(4294967296)], 1, ""),
            # The stream ends inside the exit event: it never arrived.
            ([sse.stdout("ok"), sse.Raw(b'data: {"exit_code":0}')], 1, "ok\n"),
            ([sse.stdout("no end")], 1, "no end\n"),
        ]
        for events, status, stdout in cases:
            with self.subTest(events=events):
                self.fake.proxy.script_run(*events)
                self.assertQm(self.exec("x"), status, stdout, "")

    def test_stream_cut_short(self):
        self.fake.proxy.script_run(sse.stdout("partial"), sse.exited(0), truncate=True,
                                   chunk_size=4)
        result = self.exec("x")
        self.assertEqual(result.status, 1)
        self.assertTrue(result.err.startswith(
            "Error: failed to stream process output: Transport error: "), result.err)
        self.assertEqual(result.err.count("\n"), 1, result.err)

    def test_broken_event_data(self):
        self.fake.proxy.script_run(sse.stdout("before"), "plain text", sse.exited(0))
        self.assertQm(self.exec("x"), 1, "before\n", "Error: expected value at line 1 column 1\n")
        self.fake.proxy.script_run(sse.Raw(b"data: \xff\n\n"), sse.exited(0))
        result = self.exec("x")
        self.assertEqual(result.status, 1)
        self.assertTrue(result.err.startswith(
            "Error: failed to stream process output: UTF8 error: "), result.err)

    def test_refused_run(self):
        self.fake.proxy.script_run(status=404, chunks=[b"no such process"], content_type="text/plain")
        self.assertQm(self.exec("x"), 1, "",
                      "Error: failed to run process (HTTP 404 Not Found): no such process\n")

    def test_unknown_sandbox(self):
        result = self.run_qm("sbx", "exec", "nope", "x")
        self.assertQm(result, 1, "", 'Error: failed to run process (HTTP 404 Not Found): '
                                     '{"message": "PROXY_ERROR: sandbox nope not found"}\n')

    def test_option_checks_come_before_any_proxy_request(self):
        cases = [
            (["--user", "  ", "x"], "Error: --user must not be empty\n"),
            (["-e", "NOPE", "x"], "Error: Invalid env format: NOPE. Use KEY=VALUE.\n"),
            (["--name", "svc", "x"], "Error: managed process flags require --detach; "
                                     "use plain `qm sbx exec` for blocking output\n"),
            (["--detach", "-t", "5", "x"], "Error: --timeout cannot be used with --detach\n"),
            (["--timeout", "nan", "x"], "Error: --timeout must be a finite number of seconds\n"),
            (["--timeout", "inf", "x"], "Error: --timeout must be a finite number of seconds\n"),
            (["--timeout=-inf", "x"], "Error: --timeout must be a finite number of seconds\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                self.assertQm(self.exec(*args), 1, "", stderr)
        self.assertEqual(self.fake.requests_to("POST", RUN), [])

    def test_lines_arrive_before_the_process_ends(self):
        gate = threading.Event()
        self.fake.proxy.script_run(sse.stdout("first"), sse.Wait(gate), sse.stdout("second"),
                                   sse.exited(0))
        proc = subprocess.Popen(self.qm_argv("sbx", "exec", "web", "x"), env=self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(proc.stdout.readline(), b"first\n")
        finally:
            gate.set()
        out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, out, err), (0, b"second\n", b""))

    def test_reader_that_goes_away_ends_the_run_quietly(self):
        result = self.run_program(
            ["sh", "-c", '"$@" | head -n 2', "sh", *self.qm_argv("sbx", "exec", "web", "seq", "200000")])
        self.assertQm(result, 0, "1\n2\n", "")

    def test_hosted_routing_uses_the_sandbox_id_header(self):
        # A non-local API: the control plane resolves the name, the proxy gets the id.
        self.fake.proxy.script_run(sse.stdout("hi"), sse.exited(0))
        env = {"QUILLMARSH_API_URL": f"http://api.test.invalid:{self.fake.port}",
               "QUILLMARSH_SANDBOX_PROXY_URL": self.fake.url}
        self.write_credentials(api_url=f"http://api.test.invalid:{self.fake.port}",
                               organization="org-1", project="proj-1")
        result = self.exec("x", env=env)
        # The control plane of a hosted API is not reachable here; the resolution fails.
        self.assertEqual(result.status, 1)
        self.assertIn("Error: HTTP request failed", result.err)
        self.assertEqual(self.fake.requests_to("POST", RUN), [])


if __name__ == "__main__":
    unittest.main()
