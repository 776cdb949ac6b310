"""qm sbx exec --detach, ps, kill, restart and run against the fake sandbox proxy."""

from __future__ import annotations

import json

from qmtest import QmTestCase, json_reply, sse

BOX = "/v1/namespaces/default/sandboxes"


class ProcessTestCase(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")


class DetachTest(ProcessTestCase):
    def test_detach_then_ps_table_and_json(self):
        result = self.run_qm("sbx", "exec", "--detach", "--name", "api", "--restart", "on-failure",
                             "--max-restarts", "5", "--health-http", "8080:/healthz",
                             "--health-interval-ms", "500", "web", "--", "node", "server.js")
        self.assertQm(result, 0, "100\n", "")
        self.assertEqual(self.fake.last("POST", "/api/v1/processes").json(), {
            "command": "node", "args": ["server.js"], "name": "api",
            "restart": {"policy": "on_failure", "max_restarts": 5},
            "health_check": {"type": "http", "port": 8080, "path": "/healthz", "interval_ms": 500},
        })
        self.fake.processes.add("box1", 7, "sleep", ["9", 3])
        self.assertQm(self.run_qm("sbx", "ps", "web"), 0,
                      "PID\tStatus\tManaged\tName\tRestarts\tHealth\tCommand\n"
                      "100\trunning\tyes\tapi\t0\tdisabled\tnode server.js\n"
                      "7\trunning\tno\t\t\t\tsleep 9\n", "")
        result = self.run_qm("sbx", "ps", "web", "7", "--json")
        self.assertQm(result, 0, json.dumps({"args": ["9", 3], "command": "sleep", "pid": 7,
                                             "status": "running"}, indent=2) + "\n", "")
        self.assertEqual(self.fake.last("GET").path, "/api/v1/processes/7")

    def test_detach_option_errors_send_nothing(self):
        cases = [
            (["--name", "123"], "Client error: managed process name must not be all digits; "
                                "numeric strings are reserved for PID addressing"),
            (["--name", "a/b"], "Client error: managed process name must not contain '/'"),
            (["--health-http", "8080:healthz"], "--health-http path must start with '/'"),
            (["--health-http", ":8080"], "--health-http must start with a TCP port"),
            (["--health-http", "0"], "--health-http port must be greater than 0"),
            (["--health-failure-threshold", "3"],
             "health timing flags require --health-http or --health-tcp"),
            (["--health-http", "80", "--health-tcp", "81"],
             "use only one of --health-http or --health-tcp"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                result = self.run_qm("sbx", "exec", "--detach", *extra, "web", "--", "x")
                self.assertQm(result, 1, "", f"Error: {message}\n")
        self.assertEqual(self.fake.requests_to("POST", "/api/v1/processes"), [])

    def test_start_reply_without_integer_pid(self):
        self.fake.script("POST", "/api/v1/processes", json={"pid": 42.0})
        self.assertQm(self.run_qm("sbx", "exec", "--detach", "web", "--", "x"), 1, "",
                      "Error: start process response missing pid\n")
        self.fake.script("POST", "/api/v1/processes", status=409, body="busy")
        self.assertQm(self.run_qm("sbx", "exec", "--detach", "web", "--", "x"), 1, "",
                      "Error: failed to start process (HTTP 409 Conflict): busy\n")


class PsKillRestartTest(ProcessTestCase):
    def test_empty_list_and_errors(self):
        self.assertQm(self.run_qm("sbx", "ps", "web"), 0, "No processes found.\n", "")
        self.assertQm(self.run_qm("sbx", "ps", "web", "nope"), 1, "",
                      'Error: process request failed (HTTP 404 Not Found): '
                      '{"message": "process nope not found"}\n')
        self.fake.script("GET", "/api/v1/processes", status=599, body="odd")
        self.assertQm(self.run_qm("sbx", "ps", "web"), 1, "",
                      "Error: process request failed (HTTP 599 <unknown status code>): odd\n")

    def test_control_characters_are_escaped_wherever_the_table_goes(self):
        # Control characters are escaped in a file or pipe too; the invisible bidirectional
        # controls ("exe.txt" would show as "txt.exe") on a terminal only.
        command = "x\x1b]0;pwned\x07\x1b[2J\x7f\u009b a\u202eexe.txt\u2066\u200f\u061c"
        self.fake.processes.add("box1", 7, command)
        shown = self.run_on_terminal("sbx", "ps", "web")
        self.assertIn(b"x\\x1b]0;pwned\\x07\\x1b[2J\\x7f\\x9b a\\u202eexe.txt\\u2066\\u200f\\u061c",
                      shown)
        for raw in ("\x1b", "\u202e", "\u2066", "\u200f", "\u061c"):
            self.assertNotIn(raw.encode(), shown)
        piped = self.run_qm("sbx", "ps", "web").out
        self.assertIn("x\\x1b]0;pwned\\x07\\x1b[2J\\x7f\\x9b a\u202eexe.txt\u2066\u200f\u061c\n",
                      piped)
        # As JSON the text stays exact.
        as_json = self.run_on_terminal("sbx", "ps", "web", "7", "--json").replace(b"\r\n", b"\n")
        self.assertEqual(json.loads(as_json)["command"], command)

    def test_arguments_cannot_forge_rows(self):
        # Whoever starts a process chooses its arguments: a line break or tab in one stays in
        # the Command field, and a script reading the lines sees one row per process.
        self.fake.processes.add("box1", 7, "sh", ["-c", "x\n8\trunning\tyes\tforged\t0\thealthy\tsh"],
                                managed={"name": "a\tb", "restart_count": 1,
                                         "health_status": "ok\r\n"})
        out = self.run_qm("sbx", "ps", "web").out
        lines = out.split("\n")
        self.assertEqual(len(lines), 3, out)  # header, one row, ""
        self.assertEqual(lines[1], "7\trunning\tyes\ta\\x09b\t1\tok\\x0d\\x0a\t"
                                   "sh -c x\\x0a8\\x09running\\x09yes\\x09forged\\x090\\x09"
                                   "healthy\\x09sh")
        self.assertEqual(self.run_qm("sbx", "ps", "web", "7").out, out)

    def test_kill_and_restart_by_name_and_pid(self):
        self.fake.processes.add("box1", 7, "sleep")
        self.fake.processes.add("box1", 8, "srv", managed={"name": "my api", "restart_count": 0})
        self.assertQm(self.run_qm("sbx", "restart", "web", "my api"), 0, "5000\n", "")
        self.assertEqual(self.fake.last("POST").path, "/api/v1/processes/my%20api/restart")
        self.assertQm(self.run_qm("sbx", "kill", "web", "7"), 0, "Killed process 7.\n", "")
        self.assertQm(self.run_qm("sbx", "kill", "web", "7"), 1, "",
                      'Error: process request failed (HTTP 404 Not Found): '
                      '{"message": "process 7 not found"}\n')
        self.fake.script("POST", "/api/v1/processes/{ref}/restart", body="")
        self.assertQm(self.run_qm("sbx", "restart", "web", "my api"), 0, "my api\n", "")
        self.fake.script("DELETE", "/api/v1/processes/{ref}", body="not json")
        result = self.run_qm("sbx", "kill", "web", "8")
        self.assertEqual((result.status, result.out), (1, ""))

    def test_dot_segments_are_refused_before_any_request(self):
        for ref in (".", ".."):
            with self.subTest(ref=ref):
                self.assertQm(self.run_qm("sbx", "kill", "web", ref), 1, "",
                              f'Error: invalid process: "{ref}"\n')
        self.assertEqual(self.fake.requests_to("DELETE"), [])


class RunTest(ProcessTestCase):
    def test_runs_then_deletes(self):
        self.fake.sandboxes.script_create("pending", "running", sandbox_id="sbx9")
        self.fake.proxy.script_run(sse.started(3), sse.stdout("hi"), sse.exited(7))
        result = self.run_qm("sbx", "run", "--no-internet", "--", "echo", "hi")
        self.assertQm(result, 7, "hi\n", "Creating sandbox with default image...\n")
        self.assertEqual(self.fake.last("POST", BOX).json(), {
            "resources": {"cpus": 1.0, "memory_mb": 1024}, "network": {"allow_internet_access": False}})
        self.assertEqual(self.fake.last("DELETE").path, f"{BOX}/sbx9")

    def test_keep_leaves_the_sandbox(self):
        self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
        result = self.run_qm("sbx", "run", "-k", "-i", "py", "--", "echo", "hi")
        self.assertQm(result, 0, "hi\n",
                      "Creating sandbox with image py...\nSandbox sbx9 kept alive.\n")
        self.assertEqual(self.fake.requests_to("DELETE"), [])

    def test_failing_exec_still_deletes(self):
        self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
        result = self.run_qm("sbx", "run", "--user", " ", "--", "echo")
        self.assertQm(result, 1, "", "Creating sandbox with default image...\n"
                                     "Error: --user must not be empty\n")
        self.assertEqual(self.fake.last("DELETE").path, f"{BOX}/sbx9")

    def test_sandbox_that_cannot_be_deleted_is_named(self):
        """The sandbox runs on, and is billed: qm names it with the command that removes it,
        and keeps the command's status (the remote one, or its own error's)."""
        left = "Sandbox sbx9 may still be running; remove it with: qm sbx terminate sbx9\n"
        for failure in ({"status": 500, "body": "down"}, {"drop": "close"}, {"drop": "reset"}):
            for remote, status, out, error in ((7, 7, "hi\n", ""), (0, 0, "hi\n", ""),
                                               (None, 1, "", "Error: --user must not be empty\n")):
                with self.subTest(failure=failure, remote=remote):
                    self.fake.clear_requests()
                    self.fake.clear_scripts()
                    self.fake.script("DELETE", f"{BOX}/sbx9", **failure)
                    self.fake.sandboxes.script_create("running", sandbox_id="sbx9")
                    user = ["--user", " "] if remote is None else []
                    if remote is not None:
                        self.fake.proxy.script_run(sse.started(3), sse.stdout("hi"),
                                                   sse.exited(remote))
                    result = self.run_qm("sbx", "run", *user, "--", "echo", "hi")
                    self.assertQm(result, status, out,
                                  "Creating sandbox with default image...\n" + left + error)
                    self.assertTrue(self.fake.requests_to("DELETE", f"{BOX}/sbx9"))

    def test_timeout_that_is_no_number_creates_nothing(self):
        for value in ("nan", "inf", "-inf"):
            with self.subTest(value=value):
                result = self.run_qm("sbx", "run", f"--timeout={value}", "--", "echo")
                self.assertQm(result, 1, "", "Error: --timeout must be a finite number of seconds\n")
        self.assertEqual(self.fake.requests, [])

    def test_reply_without_id_stops_before_wait_exec_and_delete(self):
        self.fake.script("POST", BOX, json={"status": "pending", "sandbox_id": 5})
        result = self.run_qm("sbx", "run", "--", "echo")
        self.assertQm(result, 1, "", "Creating sandbox with default image...\n"
                                     "Error: failed to create sandbox: reply has no sandbox_id\n")
        self.assertEqual([r.method for r in self.fake.requests], ["POST"])
