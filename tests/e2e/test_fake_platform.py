"""Tests of the fake platform and of the harness themselves, so that the end-to-end
tests built on them can be trusted."""

from __future__ import annotations

import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import tomllib
import unittest
import urllib.request

from qmtest import (
    MALFORMED_JSON, PASS, TESTS_DIR, FakePlatform, QmTestCase, Reply, json_reply, qm_binary, sse,
    toml_dumps,
)


class FakeTestCase(unittest.TestCase):
    def setUp(self) -> None:
        self.fake = FakePlatform().start()
        self.addCleanup(self._stop)

    def _stop(self) -> None:
        errors = self.fake.errors
        self.fake.stop()
        self.assertEqual(errors, [])

    def call(self, method: str, path: str, body: bytes | str | None = None, json_body=None,
             headers: dict[str, str] | None = None, auth: bool = True,
             ) -> tuple[int, http.client.HTTPMessage, bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=10)
        self.addCleanup(conn.close)
        hdrs = {"Authorization": "Bearer test-token"} if auth else {}
        hdrs.update(headers or {})
        if json_body is not None:
            body = json.dumps(json_body)
            hdrs.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()

    def call_json(self, *args, **kw):
        status, _, body = self.call(*args, **kw)
        return status, json.loads(body) if body else None

    def raw_call(self, method: str, path: str, body: bytes = b"",
                 headers: dict[str, str] | None = None) -> tuple[bytes, bool]:
        """Send one request on a raw socket; (all bytes read, whether the connection
        ended with a reset rather than a clean close)."""
        sock = socket.create_connection(("127.0.0.1", self.fake.port), timeout=10)
        self.addCleanup(sock.close)
        hdrs = {"Host": f"127.0.0.1:{self.fake.port}", "Authorization": "Bearer test-token",
                **(headers or {})}
        lines = [f"{method} {path} HTTP/1.1", "Connection: close", f"Content-Length: {len(body)}"]
        lines += [f"{k}: {v}" for k, v in hdrs.items()]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        data = b""
        while True:
            try:
                part = sock.recv(65536)
            except ConnectionResetError:
                return data, True
            if not part:
                return data, False
            data += part

    def raw_chunks(self, method: str, path: str, body: bytes = b"",
                   headers: dict[str, str] | None = None) -> tuple[bytes, list[bytes], bool]:
        """Send one request on a raw socket; (head, chunk payloads, whether the
        terminating chunk arrived)."""
        data, _ = self.raw_call(method, path, body, headers)
        head, _, rest = data.partition(b"\r\n\r\n")
        chunks, complete = [], False
        while rest:
            size_line, sep, rest = rest.partition(b"\r\n")
            if not sep:
                break
            n = int(size_line, 16)
            if n == 0:
                complete = True
                break
            chunks.append(rest[:n])
            rest = rest[n + 2 :]
        return head, chunks, complete


class RoutingAndRecordingTest(FakeTestCase):
    def test_requests_are_recorded_whole(self):
        status, _ = self.call_json(
            "POST", "/platform/v1/organizations/a%2Fb/projects/p%20q?x=1&x=2&y=a+b",
            body=b"payload", headers={"X-Test": "yes", "Authorization": "Bearer t"})
        self.assertEqual(status, 405)  # that route only takes GET
        req = self.fake.last()
        self.assertEqual(req.method, "POST")
        self.assertEqual(req.path, "/platform/v1/organizations/a%2Fb/projects/p%20q")
        self.assertEqual(req.raw_query, "x=1&x=2&y=a+b")
        self.assertEqual(req.query, {"x": ["1", "2"], "y": ["a b"]})
        self.assertEqual(req.header("x-test"), "yes")
        self.assertEqual(req.bearer, "t")
        self.assertEqual(req.body, b"payload")
        self.assertEqual(req.body_sha256, hashlib.sha256(b"payload").hexdigest())

    def test_route_params_are_decoded_and_unknown_paths_get_404(self):
        self.fake.auth.add_organization("a/b", "Slash", [{"id": "p q", "name": "Spaced"}])
        status, doc = self.call_json("GET", "/platform/v1/organizations/a%2Fb/projects/p%20q",
                                     headers={"Authorization": "Bearer t"})
        self.assertEqual((status, doc["name"], doc["organizationName"]), (200, "Spaced", "Slash"))
        self.assertEqual(self.fake.last().params, {"org": "a/b", "project": "p q"})
        status, doc = self.call_json("GET", "/nothing/here")
        self.assertEqual((status, doc), (404, {"message": "no route for GET /nothing/here"}))

    def test_chunked_request_body(self):
        sock = socket.create_connection(("127.0.0.1", self.fake.port), timeout=10)
        self.addCleanup(sock.close)
        sock.sendall(b"PUT /api/v1/files?path=/a HTTP/1.1\r\nHost: box.local\r\nAuthorization: Bearer t\r\n"
                     b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     b"3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n")
        reply = b""
        while part := sock.recv(4096):
            reply += part
        self.assertTrue(reply.startswith(b"HTTP/1.1 404"), reply)  # no sandbox box yet
        self.assertEqual(self.fake.last().body, b"abcdefg")

    def test_large_body_is_counted_not_kept(self):
        from fake import server

        old = server.MAX_RECORDED_BODY
        server.MAX_RECORDED_BODY = 1000
        self.addCleanup(setattr, server, "MAX_RECORDED_BODY", old)
        box = self.fake.sandboxes.add("box1")
        body = os.urandom(5000)
        self.call("PUT", "/api/v1/files?path=/big", body=body, headers={"Host": "box1.local"})
        req = self.fake.last()
        self.assertIsNone(req.body)
        digest = hashlib.sha256(body).hexdigest()
        self.assertEqual((req.body_size, req.body_sha256), (5000, digest))
        self.assertEqual((box.files, box.large_files), ({}, {"/big": (5000, digest)}))

    def test_requests_to_filters_and_clear(self):
        self.call("GET", "/v1/namespaces/default/sandboxes/a")
        self.call("GET", "/v1/namespaces/default/sandboxes/b")
        self.call("DELETE", "/v1/namespaces/default/sandboxes/b")
        got = self.fake.requests_to("GET", "/v1/namespaces/{ns}/sandboxes/{id}")
        self.assertEqual([r.path.rsplit("/", 1)[1] for r in got], ["a", "b"])
        self.assertEqual([r.seq for r in self.fake.requests], [0, 1, 2])
        self.fake.clear_requests()
        self.assertEqual(self.fake.requests, [])


class ScriptingTest(FakeTestCase):
    ORGS = "/platform/v1/organizations"

    def test_sequence_then_last_repeats(self):
        rule = self.fake.script("GET", self.ORGS, Reply(503, b"busy"), json_reply({"items": []}))
        statuses = [self.call("GET", self.ORGS)[0] for _ in range(3)]
        self.assertEqual(statuses, [503, 200, 200])
        self.assertEqual(rule.count, 3)

    def test_times_hands_back_to_the_service(self):
        self.fake.script("GET", self.ORGS, status=500, body="boom", times=1)
        self.assertEqual(self.call("GET", self.ORGS, headers={"Authorization": "Bearer t"})[::2],
                         (500, b"boom"))
        status, doc = self.call_json("GET", self.ORGS, headers={"Authorization": "Bearer t"})
        self.assertEqual((status, doc["items"][0]["id"]), (200, "org-1"))

    def test_pass_callable_query_and_newest_first(self):
        seen = []
        self.fake.script("GET", "/v1/namespaces/{ns}/sandboxes/{id}",
                         lambda req: seen.append(req.path) or PASS)
        self.fake.script("GET", "/v1/namespaces/{ns}/sandboxes", json=[1], query={"status": "running"})
        self.fake.sandboxes.add("box1")
        self.assertEqual(self.call("GET", "/v1/namespaces/default/sandboxes/box1")[0], 200)
        self.assertEqual(seen, ["/v1/namespaces/default/sandboxes/box1"])
        self.assertEqual(self.call_json("GET", "/v1/namespaces/default/sandboxes?status=running"),
                         (200, [1]))
        self.assertEqual(self.call_json("GET", "/v1/namespaces/default/sandboxes")[1]["sandboxes"][0]
                         ["sandbox_id"], "box1")
        self.fake.script("GET", self.ORGS, status=401)
        self.fake.script("GET", self.ORGS, status=403)
        self.assertEqual(self.call("GET", self.ORGS)[0], 403)

    def test_malformed_and_truncated_bodies(self):
        self.fake.script("GET", self.ORGS, Reply(200, MALFORMED_JSON, content_type="application/json"),
                         Reply(200, b"0123456789", truncate=True))
        status, _, body = self.call("GET", self.ORGS)
        self.assertEqual(status, 200)
        with self.assertRaises(ValueError):
            json.loads(body)
        with self.assertRaises(http.client.IncompleteRead):
            self.call("GET", self.ORGS)

    def test_dropped_and_reset_connections(self):
        self.fake.script("GET", self.ORGS, Reply(drop="close"), Reply(drop="reset"))
        for _ in range(2):
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
                self.call("GET", self.ORGS)
        self.assertEqual(len(self.fake.requests_to("GET", self.ORGS)), 2)

    def test_gate_holds_the_reply(self):
        gate = threading.Event()
        self.fake.script("GET", self.ORGS, status=204, gate=gate)
        result = []
        t = threading.Thread(target=lambda: result.append(self.call("GET", self.ORGS)[0]))
        t.start()
        t.join(0.2)
        self.assertEqual(result, [])  # still held
        gate.set()
        t.join(10)
        self.assertEqual(result, [204])

    def test_slow_replies_ask_for_their_delays(self):
        from fake import server

        slept = []
        real_time = server.time

        class Clock:
            sleep = staticmethod(slept.append)
            monotonic = staticmethod(real_time.monotonic)

        server.time = Clock
        self.addCleanup(setattr, server, "time", real_time)
        self.fake.script("GET", "/slow", delay=1.5, chunks=[b"a", b"b", b"c"], chunk_delay=0.25)
        self.assertEqual(self.call("GET", "/slow")[::2], (200, b"abc"))
        self.assertEqual(slept, [1.5, 0.25, 0.25])

    def test_hold_delays_the_service_answer(self):
        gate = threading.Event()
        self.fake.sandboxes.add("box1", statuses=["pending", "running"])
        self.fake.hold("GET", "/v1/namespaces/{ns}/sandboxes/{id}", gate)
        result = []
        path = "/v1/namespaces/default/sandboxes/box1"
        t = threading.Thread(target=lambda: result.append(self.call_json("GET", path)[1]["status"]))
        t.start()
        t.join(0.2)
        self.assertEqual(result, [])
        gate.set()
        t.join(10)
        self.assertEqual(result + [self.call_json("GET", path)[1]["status"]], ["pending", "running"])

    def test_stream_framings(self):
        self.fake.script("GET", "/s", chunks=[b"ab", b"", b"cd"])
        head, chunks, complete = self.raw_chunks("GET", "/s")
        self.assertIn(b"Transfer-Encoding: chunked", head)
        self.assertEqual((chunks, complete), ([b"ab", b"cd"], True))

        self.fake.script("GET", "/t", chunks=[b"ab", b"cd"], truncate=True)
        _, chunks, complete = self.raw_chunks("GET", "/t")
        self.assertEqual((chunks, complete), ([b"ab", b"cd"], False))

        self.fake.script("GET", "/c", chunks=[b"ab", b"cd"], framing="close")
        status, headers, body = self.call("GET", "/c")
        self.assertEqual((status, body, headers["Content-Length"]), (200, b"abcd", None))
        _, reset = self.raw_call("GET", "/c")
        self.assertFalse(reset)

        # Without a length, only a reset tells a cut body from a whole one.
        self.fake.script("GET", "/r", chunks=[b"ab", b"cd"], framing="close", truncate=True)
        data, reset = self.raw_call("GET", "/r")
        self.assertEqual((data.partition(b"\r\n\r\n")[2], reset), (b"abcd", True))

        self.fake.script("GET", "/l", chunks=[b"ab", b"cd"], framing="length", truncate=True)
        with self.assertRaises(http.client.IncompleteRead):
            self.call("GET", "/l")


class LoginTest(FakeTestCase):
    def start(self) -> str:
        status, doc = self.call_json("POST", "/platform/cli/login/start",
                                     json_body={"client_version": "x", "os": "linux-x86_64"})
        self.assertEqual((status, doc["user_code"]), (200, "QWER-TYUI"))
        return doc["device_code"]

    def poll(self, code: str):
        return self.call_json("GET", f"/platform/cli/login/poll?device_code={code}")

    def test_scripted_poll_sequence_and_exchange(self):
        self.fake.auth.script_poll("pending", "pending", "approved")
        self.fake.auth.exchange_organization = "org-9"
        code = self.start()
        self.assertEqual(self.fake.auth.latest.start_body, {"client_version": "x", "os": "linux-x86_64"})
        self.assertEqual(self.call_json("POST", "/platform/cli/login/exchange",
                                        json_body={"device_code": code})[0], 400)  # not yet
        got = [self.poll(code)[1]["status"] for _ in range(4)]
        self.assertEqual(got, ["pending", "pending", "approved", "approved"])
        status, doc = self.call_json("POST", "/platform/cli/login/exchange", json_body={"device_code": code})
        self.assertEqual((status, doc),
                         (200, {"access_token": self.fake.auth.access_token, "organization_id": "org-9"}))
        self.assertEqual(self.call_json("POST", "/platform/cli/login/exchange",
                                        json_body={"device_code": code})[0], 400)  # used up

    def test_end_states_and_scripted_replies(self):
        for final in ("expired", "failed", "Approved"):
            self.fake.auth.script_poll("pending", final)
            code = self.start()
            self.assertEqual([self.poll(code)[1]["status"] for _ in range(2)], ["pending", final])
            self.assertEqual(self.call("POST", "/platform/cli/login/exchange",
                                       json_body={"device_code": code})[0], 400)
        self.fake.auth.script_poll(Reply(502, b"bad gateway"), Reply(200, MALFORMED_JSON))
        code = self.start()
        self.assertEqual(self.call("GET", f"/platform/cli/login/poll?device_code={code}")[::2],
                         (502, b"bad gateway"))
        self.assertEqual(self.call("GET", f"/platform/cli/login/poll?device_code={code}")[2], MALFORMED_JSON)
        self.assertEqual(self.poll("nope")[0], 404)

    def test_browser_page_approves(self):
        self.fake.auth.script_poll("pending")
        code = self.start()
        self.assertEqual(self.poll(code)[1]["status"], "pending")
        with urllib.request.urlopen(f"{self.fake.url}/cli/login?user_code=QWER-TYUI") as resp:
            self.assertIn(b"Approved", resp.read())
        self.assertEqual(self.poll(code)[1]["status"], "approved")


class AccountsTest(FakeTestCase):
    def test_organizations_projects_and_names(self):
        auth = {"Authorization": "Bearer pat"}
        self.assertEqual(self.call("GET", "/platform/v1/organizations", auth=False)[0], 401)
        self.fake.auth.add_organization("org-2", None, [{"id": "p1", "name": "One"}, {"id": "p2"}])
        status, doc = self.call_json("GET", "/platform/v1/organizations", headers=auth)
        self.assertEqual(doc["items"], [{"id": "org-1", "name": "Acme"}, {"id": "org-2"}])
        status, doc = self.call_json("GET", "/platform/v1/organizations/org-2/projects", headers=auth)
        self.assertEqual([p["id"] for p in doc["items"]], ["p1", "p2"])
        self.assertEqual(self.call("GET", "/platform/v1/organizations/zzz/projects", headers=auth)[0], 404)
        status, doc = self.call_json("GET", "/platform/v1/organizations/org-1/projects/proj-1", headers=auth)
        self.assertEqual((doc["name"], doc["organizationName"]), ("Main", "Acme"))
        status, doc = self.call_json("GET", "/platform/v1/organizations/org-2/projects/p2", headers=auth)
        self.assertNotIn("organizationName", doc)
        self.assertNotIn("name", doc)
        self.fake.auth.valid_tokens = {"good"}
        self.assertEqual(self.call("GET", "/platform/v1/organizations", headers=auth)[0], 401)
        self.assertEqual(self.call("GET", "/v1/namespaces/default/sandboxes", headers=auth)[0], 401)
        self.assertEqual(self.call("GET", "/v1/namespaces/default/sandboxes", auth=False)[0], 401)
        self.fake.require_auth = False
        self.assertEqual(self.call("GET", "/api/v1/processes", auth=False,
                                   headers={"Host": "nobox.local"})[0], 404)

    def test_introspection(self):
        def introspect(key):
            return self.call_json("POST", "/platform/v1/keys/introspect",
                                  headers={"Authorization": f"Bearer {key}"})

        self.fake.auth.add_api_key("k1", id="key-7", organization_id="org-3", project_id=None)
        self.assertEqual(introspect("k1"), (200, {"id": "key-7", "organizationId": "org-3"}))
        self.assertEqual(introspect("other"),
                         (200, {"id": "key-default", "organizationId": "org-1", "projectId": "proj-1"}))
        self.fake.auth.accept_any_api_key = False
        self.assertEqual(introspect("other")[0], 401)
        for status in (401, 403, 404, 500, 503):
            self.fake.auth.script_introspect(status, times=1)
            self.assertEqual(introspect("k1")[0], status)
        self.assertEqual(introspect("k1")[0], 200)


class ControlPlaneTest(FakeTestCase):
    NS = "/v1/namespaces/default"

    def test_create_then_statuses_change_over_gets(self):
        self.fake.sandboxes.script_create("pending", "starting", "running", routing_hint="r1")
        status, doc = self.call_json("POST", f"{self.NS}/sandboxes",
                                     json_body={"resources": {"cpus": 2.0, "memory_mb": 512}, "name": "web"})
        self.assertEqual((status, doc["status"], doc["name"], doc["routing_hint"]),
                         (200, "pending", "web", "r1"))
        sid = doc["sandbox_id"]
        self.assertRegex(sid, r"^[a-z0-9]{21}$")
        got = [self.call_json("GET", f"{self.NS}/sandboxes/{ident}")[1]["status"]
               for ident in (sid, "web", sid)]
        self.assertEqual(got, ["starting", "running", "running"])
        box = self.fake.sandboxes.last_created
        self.assertEqual((box.resources["cpus"], box.create_body["name"]), (2.0, "web"))

    def test_failure_statuses_and_error_details(self):
        self.fake.sandboxes.script_create("pending", "terminated", error_details={"message": "disk full"},
                                          termination_reason="ImageNotFound")
        sid = self.call_json("POST", f"{self.NS}/sandboxes", json_body={})[1]["sandbox_id"]
        doc = self.call_json("GET", f"/sandboxes/{sid}")[1]  # the hosted form, without namespace
        self.assertEqual((doc["status"], doc["error_details"], doc["termination_reason"]),
                         ("terminated", {"message": "disk full"}, "ImageNotFound"))

    def test_rename_rules(self):
        self.fake.sandboxes.add("box1")
        self.fake.sandboxes.add("box2", name="taken")
        for name, status in (("Bad", 400), ("a-", 400), ("abcdefghij0123456789k", 400),
                             ("taken", 409), ("fresh-name", 200)):
            self.assertEqual(self.call("PATCH", f"{self.NS}/sandboxes/box1", json_body={"name": name})[0],
                             status, name)
        self.assertEqual(self.fake.sandboxes.get("fresh-name").sandbox_id, "box1")
        self.assertEqual(self.call("PATCH", f"{self.NS}/sandboxes/taken", json_body={"name": "taken"})[0], 200)

    def test_suspend_resume_delete(self):
        self.fake.sandboxes.add("box1")
        self.fake.sandboxes.add("box2", name="named")
        self.assertEqual(self.call("POST", f"{self.NS}/sandboxes/box1/suspend")[0], 400)  # unnamed
        self.assertEqual(self.call("POST", f"{self.NS}/sandboxes/named/resume")[0], 409)  # running
        self.assertEqual(self.call("POST", f"{self.NS}/sandboxes/named/suspend")[0], 200)
        got = [self.call_json("GET", f"{self.NS}/sandboxes/box2")[1]["status"] for _ in range(3)]
        self.assertEqual(got, ["suspending", "suspended", "suspended"])
        self.assertEqual(self.call("POST", f"{self.NS}/sandboxes/named/resume")[0], 200)
        got = [self.call_json("GET", f"{self.NS}/sandboxes/box2")[1]["status"] for _ in range(2)]
        self.assertEqual(got, ["resuming", "running"])
        for ident, status in (("box1", 200), ("nope", 404)):
            self.assertEqual(self.call("DELETE", f"{self.NS}/sandboxes/{ident}")[0], status)
        self.assertEqual(self.call_json("GET", f"{self.NS}/sandboxes/box1")[1]["status"], "terminated")
        self.assertEqual(self.call("GET", "/v1/namespaces/other/sandboxes/box1")[0], 404)

    def test_list_filter_and_pages(self):
        for i in range(5):
            self.fake.sandboxes.add(f"b{i}", status="suspended" if i == 2 else "running")
        doc = self.call_json("GET", f"{self.NS}/sandboxes?status=suspended")[1]
        self.assertEqual([b["sandbox_id"] for b in doc["sandboxes"]], ["b2"])
        self.fake.sandboxes.page_size = 2
        ids, path = [], f"{self.NS}/sandboxes"
        while True:
            doc = self.call_json("GET", path)[1]
            ids += [b["sandbox_id"] for b in doc["sandboxes"]]
            if "next_token" not in doc:
                break
            path = f"{self.NS}/sandboxes?next_token={doc['next_token']}"
        self.assertEqual(ids, ["b0", "b1", "b2", "b3", "b4"])


class ProxyTest(FakeTestCase):
    def test_routing_by_host_or_header_and_by_name(self):
        self.fake.sandboxes.add("box1", name="web")
        for headers in ({"Host": "box1.local"}, {"Host": "web.local"},
                        {"X-Quillmarsh-Sandbox-Id": "box1"}):
            self.assertEqual(self.call("GET", "/api/v1/processes", headers=headers)[0], 200, headers)
            self.assertEqual(self.fake.last().sandbox_id, "box1")
        status, _, body = self.call("GET", "/api/v1/processes")
        self.assertEqual(status, 400)
        self.assertIn(b"PROXY_ERROR", body)
        self.assertEqual(self.call("GET", "/api/v1/processes", headers={"Host": "zz.local"})[0], 404)
        self.fake.sandboxes.add("box2", status="pending")
        status, _, body = self.call("GET", "/api/v1/processes", headers={"Host": "box2.local"})
        self.assertEqual(status, 400)
        self.assertIn(b"not running", body)

    def test_files(self):
        self.fake.sandboxes.add("box1")
        host = {"Host": "box1.local"}
        path = "/api/v1/files?path=%2Fvar%2Flib%2Fa+b.json"
        self.assertEqual(self.call("PUT", path, body=b"\x00data", headers=host)[0], 200)
        self.assertEqual(self.fake.sandboxes.get("box1").files, {"/var/lib/a b.json": b"\x00data"})
        self.assertEqual(self.call("GET", path, headers=host)[::2], (200, b"\x00data"))
        self.assertEqual(self.call("DELETE", path, headers=host)[0], 200)
        self.assertEqual(self.call("DELETE", path, headers=host)[0], 404)
        self.assertEqual(self.call("GET", "/api/v1/files", headers=host)[0], 400)

    def test_processes_and_blob_signing(self):
        self.fake.sandboxes.add("box1")
        hdr = {"X-Quillmarsh-Sandbox-Id": "box1"}
        status, info = self.call_json("POST", "/api/v1/processes", headers=hdr,
                                      json_body={"command": "sleep", "args": ["9"], "name": "svc"})
        self.assertEqual((status, info["command"], info["args"], info["managed"]["name"]),
                         (200, "sleep", ["9"], "svc"))
        for key in ("pid", "status", "command", "started_at"):
            self.assertIn(key, info)
        self.assertEqual(self.call_json("GET", "/api/v1/processes", headers=hdr)[1], {"processes": [info]})
        self.assertEqual(self.call_json("GET", f"/api/v1/processes/{info['pid']}", headers=hdr)[1], info)
        self.assertEqual(self.call_json("GET", "/api/v1/processes/svc", headers=hdr)[1], info)
        status, doc = self.call_json("POST", "/api/v1/blob/sign", headers=hdr, json_body={
            "target": {"kind": "artifact", "rel_path": "snap/a.tar"},
            "op": {"kind": "put_artifact", "multipart_hint": {"max_parts": 2, "part_size_bytes": 5}}})
        self.assertEqual((status, doc["method"], doc["multipart_hint"]["max_parts"]), (200, "PUT", 2))
        upload = urllib.request.Request(doc["uri"], data=b"blob", method="PUT")
        urllib.request.urlopen(upload).read()
        with urllib.request.urlopen(doc["uri"]) as resp:
            self.assertEqual(resp.read(), b"blob")


class ProcessRunStreamTest(FakeTestCase):
    RUN = "/api/v1/processes/run"

    def setUp(self) -> None:
        super().setUp()
        self.fake.sandboxes.add("box1", name="web")

    def run_stream(self, command="x", args=(), host="box1.local"):
        body = json.dumps({"command": command, "args": list(args)}).encode()
        return self.raw_chunks("POST", self.RUN, body,
                               {"Host": host, "Accept": "text/event-stream", "Content-Type": "application/json"})

    def test_emulated_commands(self):
        self.fake.sandboxes.get("box1").files["/f"] = b"one\ntwo\n"
        cases = [
            ("echo", ["a", "b"], [{"line": "a b", "stream": "stdout"}, {"exit_code": 0}]),
            ("false", [], [{"exit_code": 1}]),
            ("cat", ["/f", "/nope"], [{"line": "one"}, {"line": "two"},
                                      {"line": "cat: /nope: No such file or directory", "stream": "stderr"},
                                      {"exit_code": 1}]),
            ("ls", [], [{"line": "ls: command not found", "stream": "stderr"}, {"exit_code": 127}]),
        ]
        for command, args, expected in cases:
            head, chunks, complete = self.run_stream(command, args)
            self.assertIn(b"Content-Type: text/event-stream", head)
            self.assertTrue(complete)
            events = [json.loads(e["data"]) for e in sse.parse(b"".join(chunks))]
            self.assertIn("pid", events[0])
            self.assertEqual(len(events) - 1, len(expected), command)
            for got, want in zip(events[1:], expected):
                self.assertEqual({k: got[k] for k in want}, want, command)
        self.assertEqual(self.fake.last("POST", self.RUN).json(), {"command": "ls", "args": []})

    def test_one_chunk_per_event_and_seq(self):
        events = [sse.started(1), sse.stdout("a"), sse.exited(0)]
        self.fake.proxy.script_run(*events)
        _, chunks, _ = self.run_stream()
        self.assertEqual(chunks, [sse.encode([e]) for e in events])
        for args, lines in ((["3"], ["1", "2", "3"]), (["9", "11"], ["9", "10", "11"]), (["0"], [])):
            _, chunks, complete = self.run_stream("seq", args, host="web.local:9443")
            docs = [json.loads(e["data"]) for e in sse.parse(b"".join(chunks))]
            self.assertTrue(complete)
            self.assertEqual([d["line"] for d in docs if "line" in d], lines)
            self.assertEqual(docs[-1], {"exit_code": 0})
        _, chunks, _ = self.run_stream("seq", ["20000"])
        self.assertGreater(len(chunks), 1)  # batched, not one write per line
        self.assertEqual(len(sse.parse(b"".join(chunks))), 20002)

    def test_scripted_events_in_order_with_every_line_ending(self):
        events = [sse.started(7), sse.stdout("out 1"), sse.stderr("err 1"), sse.keepalive(),
                  sse.Event({"exit_code": 2}, event="error", id="5"), "plain\ntext", sse.exited(signal=9)]
        for eol in ("\n", "\r\n", "\r"):
            self.fake.proxy.script_run(*events, eol=eol)
            _, chunks, _ = self.run_stream()
            raw = b"".join(chunks)
            self.assertEqual(raw.count(eol.encode() * 2), len(events))
            parsed = sse.parse(raw)
            self.assertEqual([e["data"] for e in parsed],
                             [json.dumps(e, separators=(",", ":")) for e in events[:4]]
                             + ['{"exit_code":2}', "plain\ntext", '{"signal":9}'])
            self.assertEqual((parsed[4]["event"], parsed[4]["id"]), ("error", "5"))

    def test_output_split_across_chunks(self):
        events = [sse.stdout("hello"), sse.exited(0)]
        whole = sse.encode(events)
        self.fake.proxy.script_run(*events, chunk_size=3)
        _, chunks, _ = self.run_stream()
        self.assertEqual(chunks, [whole[i:i + 3] for i in range(0, len(whole), 3)])
        self.fake.proxy.script_run(*events, cut_at=[5, 10])
        _, chunks, _ = self.run_stream()
        self.assertEqual(chunks, [whole[:5], whole[5:10], whole[10:]])
        self.fake.proxy.script_run(chunks=[b"data: {\"li", b"ne\":\"x\",\"timestamp\":1}\n", b"\n"])
        _, chunks, _ = self.run_stream()
        self.assertEqual(sse.parse(b"".join(chunks)), [{"data": '{"line":"x","timestamp":1}'}])

    def test_stream_pauses_at_wait(self):
        gate = threading.Event()
        self.fake.proxy.script_run(sse.stdout("first"), sse.Wait(gate), sse.stdout("second"), sse.exited(0))
        conn = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=10)
        self.addCleanup(conn.close)
        conn.request("POST", self.RUN, body=b'{"command":"x"}',
                     headers={"Host": "box1.local", "Authorization": "Bearer t"})
        resp = conn.getresponse()
        first = b""
        while not first.endswith(b"\n\n"):  # the first event arrives while the stream is held
            first += resp.read1()
        self.assertEqual(sse.parse(first), [{"data": json.dumps(sse.stdout("first"), separators=(",", ":"))}])
        gate.set()
        rest = resp.read()
        self.assertEqual([json.loads(e["data"]) for e in sse.parse(rest)], [sse.stdout("second"), sse.exited(0)])

    def test_streams_that_end_badly(self):
        self.fake.proxy.script_run(sse.started(1), sse.stdout("partial"))  # no exit event
        _, chunks, complete = self.run_stream()
        self.assertTrue(complete)
        self.assertNotIn("exit_code", b"".join(chunks).decode())
        self.fake.proxy.script_run(sse.stdout("cut"), sse.exited(0), truncate=True)
        _, chunks, complete = self.run_stream()
        self.assertFalse(complete)
        self.fake.proxy.script_run(sse.Raw(b"data: \xff\xfe\n\n"), sse.Raw(b"data: {\"exit_code\":3}"))
        _, chunks, _ = self.run_stream()
        self.assertEqual(b"".join(chunks), b"data: \xff\xfe\n\ndata: {\"exit_code\":3}")

    def test_run_script_status_type_and_target(self):
        self.fake.proxy.script_run(status=404, content_type="text/plain", chunks=[b"no such thing"],
                                   framing="length")
        status, headers, body = self.call("POST", self.RUN, json_body={"command": "x"},
                                          headers={"Host": "box1.local"})
        self.assertEqual((status, headers["Content-Type"], body), (404, "text/plain", b"no such thing"))
        self.fake.sandboxes.add("box2")
        self.fake.proxy.script_run(sse.exited(5), sandbox="box2")
        _, chunks, _ = self.run_stream("true")  # box1: not the scripted run
        self.assertIn(b'"exit_code":0', b"".join(chunks))
        _, chunks, _ = self.run_stream(host="box2.local")
        self.assertIn(b'"exit_code":5', b"".join(chunks))

    def test_sse_reader_of_the_fake(self):
        # Checked against hand-written streams so that the tests above can rely on it.
        self.assertEqual(sse.parse(b"\xef\xbb\xbf: c\ndata:a\ndata: b\n\nid: 1\ndata\n\nevent: x\n\ndata: last"),
                         [{"data": "a\nb"}, {"id": "1", "data": ""}])


class StandaloneTest(unittest.TestCase):
    def test_script_prints_url_and_serves(self):
        script = TESTS_DIR / "fake" / "platform.py"
        proc = subprocess.Popen([sys.executable, str(script), "--port", "0", "--quiet", "--sandbox", "b1:web"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=TESTS_DIR / "fake")
        self.addCleanup(proc.communicate, timeout=10)
        self.addCleanup(proc.terminate)
        url = proc.stdout.readline().decode().strip()
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+$")
        get = urllib.request.Request(f"{url}/v1/namespaces/default/sandboxes/web",
                                     headers={"Authorization": "Bearer k"})
        with urllib.request.urlopen(get) as resp:
            self.assertEqual(json.load(resp)["sandbox_id"], "b1")
        req = urllib.request.Request(f"{url}/platform/cli/login/start", data=b"{}", method="POST")
        code = json.load(urllib.request.urlopen(req))["device_code"]
        polls = [json.load(urllib.request.urlopen(f"{url}/platform/cli/login/poll?device_code={code}"))["status"]
                 for _ in range(2)]
        self.assertEqual(polls, ["pending", "approved"])


    def test_port_taken_is_one_line(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        script = TESTS_DIR / "fake" / "platform.py"
        proc = subprocess.run([sys.executable, str(script), "--port", str(port), "--quiet"],
                              capture_output=True, text=True, timeout=30, cwd=TESTS_DIR / "fake")
        self.assertEqual((proc.returncode, proc.stdout), (1, ""))
        self.assertEqual(proc.stderr, f"platform.py: port {port} is already in use; choose another "
                                      f"with --port (--port 0 picks a free one)\n")


class HarnessTest(QmTestCase):
    def test_toml_writer_round_trips(self):
        doc = {"token": "t", "http://127.0.0.1:1": {"token": 'a"b\\c', "project": "p"},
               "quillmarsh": {"api_url": "u", "n": 3, "on": True, "sub": {"k": ["x", "y"]}}}
        self.assertEqual(tomllib.loads(toml_dumps(doc)), doc)

    def test_files_and_environment(self):
        self.use_pat()
        self.assertEqual(self.read_credentials(),
                         {self.fake.url: {"token": "pat-test-0123456789abcdef", "organization": "org-1",
                                          "project": "proj-1"}})
        self.assertEqual(self.credentials_path.stat().st_mode & 0o777, 0o600)
        path = self.write_project_settings({"quillmarsh": {"apikey": "k"}}, organization="o")
        self.assertEqual(path, self.work / ".quillmarsh" / "config.toml")
        self.assertEqual(self.read_toml(path), {"quillmarsh": {"apikey": "k"}, "organization": "o"})
        self.write_global_settings({"dovecrag": {"namespace": "ns"}})
        self.assertEqual(self.read_toml(self.config_dir / ".quillmarsh_config"), {"dovecrag": {"namespace": "ns"}})

        os.environ["QUILLMARSH_API_KEY"] = "leak"
        self.addCleanup(os.environ.pop, "QUILLMARSH_API_KEY")
        env = self.env({"QUILLMARSH_PAT": "p", "PATH": None})
        self.assertNotIn("QUILLMARSH_API_KEY", env)
        self.assertNotIn("PATH", env)
        self.assertEqual((env["HOME"], env["QUILLMARSH_SANDBOX_PROXY_URL"], env["QM_FAKE_SLEEP"], env["QUILLMARSH_PAT"]),
                         (str(self.home), self.fake.url, "1", "p"))

    def test_run_program_and_fake_browser(self):
        log = self.fake_browser(visit=True)
        self.fake.auth.script_poll("pending")
        code = json.load(urllib.request.urlopen(urllib.request.Request(
            f"{self.fake.url}/platform/cli/login/start", data=b"{}", method="POST")))["device_code"]
        url = f"{self.fake.url}/cli/login?user_code=QWER-TYUI"
        result = self.run_program(["sh", "-c", 'xdg-open "$1"; echo "$HOME" >&2; cat', "sh", url],
                                  stdin="in")
        self.assertQm(result, 0, "in", f"{self.home}\n")
        with self.assertRaises(AssertionError):
            self.assertQm(result, 0, stderr=b"")
        self.assertEqual(log.read_text(), url + "\n")
        self.assertEqual(self.fake.auth.sessions[code].approved, True)

    @unittest.skipUnless(qm_binary().exists(), "qm is not built")
    def test_run_qm(self):
        status, out, err = self.run_qm("--version")
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(b"qm "), out)

    def test_tmux_session(self):
        prog = "import sys; print('name?', flush=True); n = sys.stdin.readline().strip(); print('hi', n); sys.exit(3)"
        term = self.tmux([sys.executable, "-c", prog], width=60, height=10)
        term.wait_for("name?")
        term.send_text("bob")
        term.send_keys("Enter")
        self.assertIn("hi bob", term.wait_for("hi bob"))
        self.assertEqual(term.wait_exit(), 3)
        with self.assertRaises(AssertionError):
            term.wait_for("never shown", timeout=0.1)

    def test_tmux_ctrl_c_reaches_the_program(self):
        prog = "import signal, sys; print('ready', flush=True); signal.pause()"
        term = self.tmux([sys.executable, "-c", prog], width=60, height=10)
        term.wait_for("ready")
        term.send_keys("C-c")
        self.assertEqual(term.wait_exit(), -2)  # killed by SIGINT, not an exit with 130

    @unittest.skipUnless(qm_binary().exists(), "qm is not built")
    def test_qm_in_tmux(self):
        term = self.qm_tmux("--version")
        self.assertEqual(term.wait_exit(), 0)
        self.assertIn("qm ", term.capture())


if __name__ == "__main__":
    unittest.main()
