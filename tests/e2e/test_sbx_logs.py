"""qm sbx logs and logs streams against the fake control plane."""

from __future__ import annotations

import json

from qmtest import QmTestCase

LOGS = "/v1/namespaces/default/sandboxes/box1/logs"


class LogsTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")
        self.fake.logs.add("box1", "started", level=3)
        self.fake.logs.add("box1", "disk full", level=5, process_id="web-1",
                           log_attributes='  {"code": 28} ')
        self.fake.logs.add("box1", "  padded  ", level=4, log_attributes="null")

    def test_lines_filters_and_next_token(self):
        self.fake.logs.page_size = 2
        self.assertQm(self.run_qm("sbx", "logs", "box1"), 0, 'started\n{"code": 28}\n',
                      "nextToken: 2\n")
        self.assertQm(self.run_qm("sbx", "logs", "box1", "--next-token", "2"), 0,
                      "  padded  \n", "")
        self.fake.logs.page_size = None
        result = self.run_qm("sbx", "logs", "box1", "--process-id", "web-1", "--level", "error",
                             "--level", "warn", "--body", "disk full", "--tail", "5")
        self.assertQm(result, 0, '{"code": 28}\n', "")
        self.assertEqual(self.fake.last("GET", LOGS).raw_query,
                         "level=5&level=4&processId=web-1&tail=5&body=disk+full")

    def test_json_page(self):
        self.fake.logs.page_size = 1
        result = self.run_qm("sbx", "logs", "box1", "--json")
        record = self.fake.logs.records["box1"][0]
        want = {"logs": [{k: record[k] for k in (
            "timestamp", "uuid", "namespace", "application", "sandboxId", "resourceAttributes",
            "body", "logAttributes", "allocations", "functionRuns", "level", "retention")}],
            "nextToken": "1"}
        self.assertQm(result, 0, json.dumps(want, indent=2) + "\n", "")

    def test_errors(self):
        self.fake.script("GET", LOGS, status=403, body="no")
        self.assertQm(self.run_qm("sbx", "logs", "box1"), 1, "",
                      "Error: sandbox logs request failed (HTTP 403 Forbidden): no\n")
        self.fake.script("GET", LOGS, json={"nextToken": None})
        self.assertQm(self.run_qm("sbx", "logs", "box1"), 1, "",
                      "Error: missing field `logs` at line 1 column 19\n")

    def test_streams(self):
        self.assertQm(self.run_qm("sbx", "logs", "streams", "box1"), 0, "No process logs found.\n", "")
        self.assertQm(self.run_qm("sbx", "logs", "streams", "box1", "--json"), 0,
                      '{\n  "processes": []\n}\n', "")
        self.fake.logs.add_stream("box1", "web-1", pid="123", command="node a.js",
                                  managed_id="m1", managed_name="api", log_count=42)
        self.assertQm(self.run_qm("sbx", "logs", "streams", "box1"), 0,
                      "Process ID\tPID\tManaged ID\tName\tLogs\tCommand\n"
                      "web-1\t123\tm1\tapi\t42\tnode a.js\n", "")
