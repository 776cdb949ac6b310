"""Request paths: a Dockerfile's image reference and the ids the platform hands out go into a
path as one encoded segment each, those that cannot be one ("." and "..", which URL rules drop
or climb, and the empty text) are refused before anything is sent to where they lead, and a
path reaches the server as it was built."""

from __future__ import annotations

import json
import unittest

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, QmTestCase, Reply, json_reply

PROJECT = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}"
TEMPLATES = f"{PROJECT}/sandbox-templates"
BUILDS = f"{PROJECT}/sandbox-template-builds"
BUILDER_CREATE = "/v1/namespaces/default/sandboxes"
SESSIONS = f"/project/{DEFAULT_PROJECT}/repos/demo/ingest/sessions"
GEAR = "\u2699\ufe0f  "


class ImageReferenceTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def create(self, dockerfile: str):
        app = self.work / "app"
        app.mkdir(exist_ok=True)
        (app / "Dockerfile").write_text(dockerfile)
        return self.run_qm("sbx", "image", "create", str(app / "Dockerfile"), timeout=60)

    def test_references_that_are_no_segment_are_refused_before_any_request(self):
        for dockerfile, error in [
                ("FROM ..\n", "line 1: invalid image reference '..'"),
                ("FROM .\n", "line 1: invalid image reference '.'"),
                ("FROM --platform=linux/amd64 '..' AS base\n", "line 1: invalid image reference '..'"),
                ("FROM alpine\nCOPY --from=.. /a /b\n", "line 2: invalid image reference '..'"),
                ("FROM alpine\nCOPY --from . /a /b\n", "line 2: invalid image reference '.'"),
                ("FROM alpine\nRUN --mount=type=cache,from=..,target=/c make\n",
                 "line 2: invalid image reference '..'"),
                ("FROM '' AS base\n", "line 1: FROM must include a base image"),
        ]:
            with self.subTest(dockerfile):
                self.fake.clear_requests()
                result = self.create(dockerfile)
                self.assertQm(result, 1, "", f"{GEAR}Loading Dockerfile...\nError: {error}\n")
                self.assertEqual(self.fake.requests, [])

    def test_a_reference_is_one_segment_however_it_is_written(self):
        # The platform refuses the build, so that nothing but the lookups and it are sent.
        self.fake.script("POST", BUILDS, status=409, body="no")
        result = self.create("FROM ...\nFROM a/../b:1%2e?#\u00e9\n")
        self.assertQm(result, 1, "")
        self.assertIn("Error: failed to prepare sandbox image build (HTTP 409 Conflict): no\n", result.err)
        lookups = [r.path for r in self.fake.requests_to("GET")]
        self.assertEqual(lookups, [f"{TEMPLATES}/by-name/a%2F..%2Fb%3A1%252e%3F%23%C3%A9",
                                   f"{TEMPLATES}/by-name/..."])
        self.assertEqual([r.params.get("name") for r in self.fake.requests_to("GET")],
                         ["a/../b:1%2e?#\u00e9", "..."])


class BuildIdTest(QmTestCase):
    """The build id of the platform's prepare reply names the build to complete."""

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.images = self.fake.images
        app = self.work / "app"
        app.mkdir()
        (app / "Dockerfile").write_text("FROM alpine\n")
        self.dockerfile = str(app / "Dockerfile")

    def prepare_as(self, build_id: str) -> None:
        """Has the prepare reply give the build `build_id`."""
        def renamed(req):
            reply = self.images.prepare_build(req, DEFAULT_ORG, DEFAULT_PROJECT)
            doc = json.loads(reply.body)
            self.images.builds[build_id] = self.images.builds.pop(doc["buildId"])
            doc["buildId"] = build_id
            return json_reply(doc)
        self.fake.script("POST", BUILDS, renamed)

    def test_an_id_is_one_segment(self):
        self.prepare_as("b/1%?#")
        result = self.run_qm("sbx", "image", "create", self.dockerfile, timeout=120)
        self.assertEqual(result.status, 0, result.err)
        complete = self.fake.last("POST", BUILDS + "/{build}/complete")
        self.assertEqual(complete.path, f"{BUILDS}/b%2F1%25%3F%23/complete")
        self.assertEqual(complete.params["build"], "b/1%?#")

    def test_an_id_that_is_no_segment_is_refused_before_a_builder_is_made(self):
        for build_id in ["..", ".", ""]:
            with self.subTest(build_id):
                self.prepare_as(build_id)
                self.fake.clear_requests()
                result = self.run_qm("sbx", "image", "create", self.dockerfile, timeout=120)
                self.assertQm(result, 1, "")
                self.assertTrue(result.err.endswith(
                    f'Error: platform returned an unusable template build id "{build_id}"\n'),
                    result.err)
                self.assertEqual(self.fake.requests_to("POST", BUILDER_CREATE), [])
                self.assertEqual([r.path for r in self.fake.requests][-1], BUILDS)


class PushSessionTest(QmTestCase):
    """The ingest session id of a push goes into the path of every later request of it."""

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.git = self.fake.git
        self.repo = self.git.add_repo(DEFAULT_PROJECT, "demo")
        (self.work / "f.txt").write_bytes(b"some content\n")

    def session_as(self, session_id: str) -> None:
        """Has the platform open the session under `session_id`."""
        def renamed(req):
            reply = self.git.open_session(req, DEFAULT_PROJECT, "demo")
            doc = json.loads(reply.body)
            session = self.git.sessions.pop(doc["session_id"])
            session.id = doc["session_id"] = session_id
            self.git.sessions[session_id] = session
            return json_reply(doc)
        self.fake.script("POST", SESSIONS, renamed)

    def push(self):
        return self.run_qm("git", "push", "--repo", "demo", "f.txt", "--json")

    def test_an_id_is_one_segment(self):
        session_id = "s/../x%2e?#\u00e9"
        self.session_as(session_id)
        result = self.push()
        self.assertEqual((result.status, result.err), (0, ""))
        segment = "s%2F..%2Fx%252e%3F%23%C3%A9"
        self.assertEqual([(r.method, r.path) for r in self.fake.requests_to(None, SESSIONS + "/{s:path}")],
                         [("POST", f"{SESSIONS}/{segment}/missing"),
                          ("PUT", f"{SESSIONS}/{segment}/chunks")])
        self.assertEqual(self.repo.commits[-1]["body"]["session_id"], session_id)

    def test_an_id_that_is_no_segment_is_refused(self):
        for session_id in ["..", ".", ""]:
            with self.subTest(session_id):
                self.session_as(session_id)
                self.fake.clear_requests()
                self.assertQm(self.push(), 1, "",
                              f'Error: Client error: bad session id from server: "{session_id}"\n')
                # Nothing after the session's opening: no query, no upload, no commit.
                self.assertEqual(self.fake.requests[-1].path, SESSIONS)
                self.assertEqual(self.repo.commits, [])


class PathAsBuiltTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()

    def test_dot_segments_of_a_link_are_sent_as_the_server_wrote_them(self):
        # A link to the next page of images is followed as it stands; "." and ".." in it are
        # the server's to resolve, and a client that dropped them would ask for another page.
        link = f"{TEMPLATES}/./../sandbox-templates?pageSize=1&pageToken=1"
        self.fake.script("GET", TEMPLATES, json={
            "items": [{"name": "a", "id": "1", "snapshotId": "s1"}], "pagination": {"next": link}},
            times=1)
        self.fake.script("GET", f"{TEMPLATES}/./../sandbox-templates", json={
            "items": [{"name": "b", "id": "2", "snapshotId": "s2"}], "pagination": {}})
        result = self.run_qm("sbx", "image", "ls", "--json")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual([t["name"] for t in json.loads(result.out)], ["a", "b"])
        self.assertEqual([r.path for r in self.fake.requests_to("GET")],
                         [TEMPLATES, f"{TEMPLATES}/./../sandbox-templates"])

    def test_a_redirect_is_resolved_against_the_url_it_came_from(self):
        # A Location is a reference: its "." and ".." segments are resolved (the path qm built
        # has none, and goes out as built).
        self.fake.sandboxes.add("box1", name="web")
        sandboxes = "/v1/namespaces/default/sandboxes"
        for location in ["./x/../box1", "../sandboxes/./box1", f"{sandboxes}/x/../box1"]:
            with self.subTest(location=location):
                self.fake.clear_requests()
                rule = self.fake.script("GET", f"{sandboxes}/web",
                                        Reply(status=302, headers=[("Location", location)]),
                                        times=1)
                result = self.run_qm("sbx", "describe", "web")
                rule.cancel()
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual([r.path for r in self.fake.requests_to("GET")],
                                 [f"{sandboxes}/web", f"{sandboxes}/box1"])


if __name__ == "__main__":
    unittest.main()
