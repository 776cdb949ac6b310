"""qm whoami: endpoints and credentials, as text and JSON."""

import json
import unittest

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, DEFAULT_TOKEN, QmTestCase, Reply, json_reply

KEY = "sk-live-0123456789abcdefghijkl"  # 30 bytes: 7 shown
PAT_MASK = "pat-te****"  # 25 bytes: 6 shown


def endpoints(api: str) -> str:
    return ("Endpoints\n"
            f"  Dashboard   : {api}\n"
            f"  Cloud API   : {api}\n"
            f"  Sandbox API : {api}\n"
            "\nCredentials\n")


class WhoamiTest(QmTestCase):
    def test_no_credential(self):
        self.assertQm(self.run_qm("whoami", "-o", "json"), 0, stderr="", stdout=(
            '{"authenticated":false,"message":"Not logged in and no API key provided"}\n'))
        self.assertQm(self.run_qm("whoami"), 0, stdout="", stderr=(
            "You are not logged in and have not provided an API key.\n"
            "Run 'qm login' to authenticate, or see 'qm --help' for API key options.\n"))
        self.assertEqual(self.fake.requests, [])

    def test_personal_access_token(self):
        self.use_pat()
        self.assertQm(self.run_qm("whoami"), 0, stderr="", stdout=(
            endpoints(self.api_url)
            + "\n  Personal Access Token\n"
            f"    Token        : {PAT_MASK}\n"
            "    Organization : Acme (org-1)\n"
            "    Project      : Main (proj-1)\n"))
        names = self.fake.last("GET", "/platform/v1/organizations/{o}/projects/{p}")
        self.assertEqual(names.bearer, DEFAULT_TOKEN)
        self.assertEqual(names.header("X-Forwarded-Organization-Id"), DEFAULT_ORG)
        self.assertEqual(names.header("X-Forwarded-Project-Id"), DEFAULT_PROJECT)

        result = self.run_qm("whoami", "-o", "json")
        self.assertEqual(result.status, 0, result.err)
        doc = json.loads(result.stdout)
        self.assertEqual(list(doc), ["endpoints", "personalAccessToken"])
        self.assertEqual(doc, {
            "endpoints": {"cloudApi": self.api_url, "dashboard": self.api_url,
                          "sandboxApi": self.api_url},
            "personalAccessToken": {"organizationId": "org-1", "organizationName": "Acme",
                                    "projectId": "proj-1", "projectName": "Main",
                                    "token": PAT_MASK},
        })
        # Pretty form: two-space indentation, keys in byte order.
        self.assertEqual(result.out, json.dumps(doc, indent=2, sort_keys=True) + "\n")

    def test_api_key(self):
        self.fake.auth.add_api_key(KEY, id="key-9", organization_id="org-1", project_id="proj-1")
        result = self.run_qm("whoami", env={"QUILLMARSH_API_KEY": KEY})
        self.assertQm(result, 0, stderr="", stdout=(
            endpoints(self.api_url)
            + "\n  API Key\n"
            "    Key          : sk-live****\n"
            "    Key ID       : key-9\n"
            "    Organization : Acme (org-1)\n"
            "    Project      : Main (proj-1)\n"))
        introspect = self.fake.last("POST", "/platform/v1/keys/introspect")
        self.assertEqual(introspect.bearer, KEY)
        names = self.fake.last("GET", "/platform/v1/organizations/{o}/projects/{p}")
        self.assertEqual(names.bearer, KEY)
        self.assertIsNone(names.header("X-Forwarded-Organization-Id"))
        self.assertEqual(len(self.fake.requests), 2)

        doc = json.loads(self.run_qm("whoami", "-o", "json", env={"QUILLMARSH_API_KEY": KEY}).out)
        self.assertEqual(doc["apiKey"], {
            "key": "sk-live****", "keyId": "key-9", "organizationId": "org-1",
            "organizationName": "Acme", "projectId": "proj-1", "projectName": "Main"})

    def test_both_credentials(self):
        self.use_pat(organization="org-x", project="proj-x")
        self.fake.auth.add_api_key("short-key", id=None, organization_id="org-1", project_id=None)
        result = self.run_qm("whoami", env={"QUILLMARSH_API_KEY": "short-key"})
        self.assertQm(result, 0, stdout=(
            endpoints(self.api_url)
            + "  Note: API keys take precedence when both are set.\n"
            "\n  API Key\n"
            "    Key          : ****\n"
            "    Organization : org-1\n"
            "\n  Personal Access Token\n"
            f"    Token        : {PAT_MASK}\n"
            "    Organization : org-x\n"
            "    Project      : proj-x\n"))
        # No names lookup: the key's scope lacks a project and the token is not used.
        self.assertEqual([r.path for r in self.fake.requests], ["/platform/v1/keys/introspect"])

        doc = json.loads(self.run_qm("whoami", "-o", "json",
                                     env={"QUILLMARSH_API_KEY": "short-key"}).out)
        self.assertEqual(list(doc), ["apiKey", "endpoints", "personalAccessToken"])
        self.assertEqual(doc["personalAccessToken"],
                         {"organizationId": "org-x", "projectId": "proj-x", "token": PAT_MASK})

    def test_names_lookup_failures_show_bare_ids(self):
        self.use_pat(organization="org-1", project="proj-1")
        for reply in (Reply(status=404, body=b"{}"), Reply(body=b"not json"), json_reply([1])):
            with self.subTest(reply=reply.status):
                rule = self.fake.script("GET", "/platform/v1/organizations/{o}/projects/{p}", reply)
                result = self.run_qm("whoami")
                rule.cancel()
                self.assertQm(result, 0, stderr="", stdout=(
                    endpoints(self.api_url) + "\n  Personal Access Token\n"
                    f"    Token        : {PAT_MASK}\n"
                    "    Organization : org-1\n"
                    "    Project      : proj-1\n"))

    def test_token_with_organization_only(self):
        self.use_pat(organization="org-1", project=None)
        result = self.run_qm("whoami")
        self.assertQm(result, 0, stdout=(
            endpoints(self.api_url) + "\n  Personal Access Token\n"
            f"    Token        : {PAT_MASK}\n"
            "    Organization : org-1\n"))
        self.assertEqual(self.fake.requests, [])

    def test_blank_names_and_encoded_ids(self):
        self.use_pat(organization="a/b c", project="p 1")
        self.fake.script("GET", "/platform/v1/organizations/{o}/projects/{p}",
                         json={"organizationName": "  ", "name": " Padded  "})
        result = self.run_qm("whoami")
        self.assertIn("    Organization : a/b c\n    Project      : Padded (p 1)\n", result.out)
        self.assertEqual(self.fake.last("GET", "/platform/v1/organizations/{o}/projects/{p}").path,
                         "/platform/v1/organizations/a%2Fb%20c/projects/p%201")
        doc = json.loads(self.run_qm("whoami", "-o", "json").out)
        self.assertEqual(doc["personalAccessToken"]["organizationName"], "  ")
        self.assertEqual(doc["personalAccessToken"]["projectName"], " Padded  ")

    def test_dot_ids_are_not_looked_up(self):
        for org, project in (("..", "p"), ("o", "."), ("", "p")):
            with self.subTest(org=org, project=project):
                self.use_pat(organization=org, project=project)
                result = self.run_qm("whoami")
                self.assertEqual(result.status, 0, result.err)
                self.assertIn(f"    Organization : {org}\n    Project      : {project}\n",
                              result.out)
        self.assertEqual(self.fake.requests, [])

    def test_masking_keeps_characters_whole(self):
        # 24 bytes: 6 would be shown, but byte 6 is inside "é", so 5 are.
        key = "abcdeé" + "x" * 17
        self.assertEqual(len(key.encode()), 24)
        result = self.run_qm("whoami", "-o", "json", env={"QUILLMARSH_API_KEY": key})
        self.assertEqual(json.loads(result.out)["apiKey"]["key"], "abcde****")

    def test_introspection_failures(self):
        cases = [
            (401, "Error: The QuillMarsh API key is not valid. Please supply a valid API key with "
                  "--api-key, or run `qm login`.\n"),
            (403, "Error: API key validation failed with status 403 Forbidden\n"),
            (404, f"Error: The server at {self.api_url} doesn't support QuillMarsh API "
                  "introspection.\n"),
            (500, "Error: API key validation failed with status 500 Internal Server Error\n"),
            (502, "Error: API key validation failed with status 502 Bad Gateway\n"),
        ]
        for status, report in cases:
            with self.subTest(status=status):
                rule = self.fake.auth.script_introspect(status)
                result = self.run_qm("whoami", "-o", "json", env={"QUILLMARSH_API_KEY": KEY})
                rule.cancel()
                self.assertQm(result, 1, stdout="", stderr=report)

    def test_no_password_is_printed(self):
        # A URL's user information may hold a password: whoami and the introspection error
        # show the address without it.
        secret_url = self.api_url.replace("://", "://u:secret@")
        env = {"QUILLMARSH_API_URL": secret_url, "QUILLMARSH_API_KEY": KEY}
        text = self.run_qm("whoami", env=env)
        self.assertEqual(text.status, 0, text.err)
        self.assertTrue(text.out.startswith(endpoints(self.api_url)), text.out)
        as_json = self.run_qm("whoami", "-o", "json", env=env)
        self.assertEqual(json.loads(as_json.out)["endpoints"]["cloudApi"], self.api_url)
        rule = self.fake.auth.script_introspect(404)
        refused = self.run_qm("whoami", env=env)
        rule.cancel()
        self.assertQm(refused, 1, stdout="", stderr=(
            f"Error: The server at {self.api_url} doesn't support QuillMarsh API introspection.\n"))
        for result in (text, as_json, refused):
            self.assertNotIn("secret", result.out + result.err)

    def test_introspection_reply_not_json(self):
        self.fake.auth.script_introspect(200, "<html>")
        result = self.run_qm("whoami", env={"QUILLMARSH_API_KEY": KEY})
        self.assertEqual(result.status, 1)
        self.assertEqual(result.out, "")
        self.assertTrue(result.err.startswith("Error: "), result.err)
        self.assertIn("error decoding response body", result.err)

    def test_introspection_values_of_other_kinds_are_absent(self):
        self.fake.auth.script_introspect(200, {"id": 5, "organizationId": None,
                                               "projectId": "proj-1"})
        result = self.run_qm("whoami", "-o", "json", env={"QUILLMARSH_API_KEY": KEY})
        self.assertEqual(json.loads(result.out)["apiKey"], {"key": "sk-live****",
                                                            "projectId": "proj-1"})

    def test_hosted_api_url_gives_sandbox_host(self):
        env = {"QUILLMARSH_API_URL": "https://api.example.test:8443/base"}
        doc = json.loads(self.run_qm("whoami", "-o", "json", env={**env, "QUILLMARSH_PAT": "t"}).out)
        self.assertEqual(doc["endpoints"]["sandboxApi"], "https://sandbox.example.test")


if __name__ == "__main__":
    unittest.main()
