"""Text from a reply in the lines that commands lay out around it: each text stays one field of
its line, so that a name, ID or URL from the service cannot start a line of its own, move the
cursor or change the terminal's state (a title, the clipboard, the colours). Labelled values and
describe blocks are escaped whatever the output; sentences and a bare ID are escaped on a
terminal and keep the service's text as received otherwise, for scripts to capture."""

from __future__ import annotations

import json
import shlex
import subprocess

from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, QmTestCase

NS = "/v1/namespaces/default"
PLATFORM = f"/platform/v1/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}"

# A line break and a tab that would forge a line; a screen clear, a clipboard write and a colour
# (the last with the one-character C1 form of CSI); a line separator.
FORGED = "x\nforged line\t\x1b[2J\x1b]52;c;ZXZpbA==\x07\u009b31m\u2028y"
ESCAPED = "x\\x0aforged line\\x09\\x1b[2J\\x1b]52;c;ZXZpbA==\\x07\\x9b31m\\u2028y"


def raw_controls(text: str) -> list[str]:
    """Characters of `text` that no escaped field holds: controls other than line feed, and the
    line and paragraph separators."""
    return [c for c in text if (ord(c) < 0x20 and c not in "\n\r") or 0x7F <= ord(c) <= 0x9F
            or c in "\u2028\u2029"]


class ServiceTextInLinesTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web", sandbox_url="https://box1.example")

    def json_listings_holding(self, text: str):
        """Puts `text` in a process's command, a file system's and an image's name and a mount
        path: the listings that show each with --json, and where each document holds it."""
        self.fake.processes.add("box1", 7, text, [text])
        self.fake.account.add_file_system(text, description=text)
        self.fake.images.add_template(text, id="tpl-1")
        self.fake.sandboxes.get("box1").file_systems = [
            {"file_system_id": "file_system_1", "mount_path": "/mnt/" + text}]
        return [
            (("sbx", "ps", "web", "--json"), lambda doc: doc["processes"][0]["command"]),
            (("fs", "ls", "--json"), lambda doc: doc[0]["name"]),
            (("sbx", "image", "ls", "--json"), lambda doc: doc[0]["name"]),
            (("sbx", "fs", "ls", "web", "--json"), lambda doc: doc[0]["mount_path"][5:]),
        ]

    def on_terminal(self, *args: str) -> str:
        """Standard output and error of qm, both on one terminal, without colours."""
        return self.run_on_terminal(*args, with_stderr=True, env={"NO_COLOR": "1"},
                                    status=None).decode()

    def test_service_text_stays_one_field_of_its_line(self):
        def token(fake):
            fake.script("POST", "/artifact-storage/v1/token", json={
                "token": "gtok-1", "tokenType": "git", "expiresAt": FORGED,
                "gitUsername": FORGED, "repoPattern": "*", "scopes": [FORGED]})

        def organization(fake):
            fake.auth.organizations[0]["name"] = FORGED
            fake.auth.projects[DEFAULT_ORG][0]["name"] = FORGED

        def image(fake):
            fake.images.add_template("tpl", id=FORGED, snapshotId=FORGED,
                                     dockerfile=f"FROM python:3\nRUN {FORGED}\n")

        def url(fake):
            fake.sandboxes.get("box1").sandbox_url = FORGED

        def file_system(fake):
            fake.script("POST", f"{PLATFORM}/file-systems", json={"id": FORGED, "name": FORGED})

        def schedule(fake):
            fake.script("POST", f"{NS}/applications/api/cron-schedules",
                        json={"schedule_id": FORGED}, status=201)

        def snapshot(fake):
            fake.script("POST", f"{NS}/sandboxes/{{ident}}/snapshot",
                        json={"snapshot_id": FORGED, "status": "completed"})
            fake.script("GET", f"{NS}/snapshots/{{sid}}",
                        json={"snapshot_id": FORGED, "status": "completed"})

        def created(fake):
            fake.script("POST", f"{NS}/sandboxes", json={"sandbox_id": FORGED, "status": "running"})

        def copies(fake):
            fake.script("POST", f"{NS}/sandboxes/{{ident}}/copy", json={
                "source_sandbox_id": "box1",
                "sandboxes": [{"sandbox_id": FORGED, "status": "running"}]})

        cases = [
            # (command, what the service answers, escaped whatever the output)
            (("git", "token"), token, True),
            (("whoami",), organization, True),
            (("sbx", "image", "describe", "tpl"), image, True),
            (("sbx", "port", "ls", "web"), url, True),
            (("fs", "create", "--name", "data"), file_system, False),
            (("app", "cron", "create", "api", "--schedule", "0 * * * *"), schedule, False),
            (("sbx", "checkpoint", "web"), snapshot, False),
            (("sbx", "create", "--no-wait"), created, False),
            (("sbx", "copy", "web"), copies, False),
        ]
        for argv, answer, everywhere in cases:
            answer(self.fake)
            with self.subTest(" ".join(argv), output="pipe"):
                result = self.run_qm(*argv)
                self.assertEqual(result.status, 0, result.err)
                if everywhere:
                    self.assertIn(ESCAPED, result.out + result.err)
                    self.assertEqual(raw_controls(result.out + result.err), [],
                                     result.out + result.err)
                    self.assertNotIn("\nforged line", result.out + result.err)
                else:
                    self.assertIn(FORGED, result.out + result.err)
            with self.subTest(" ".join(argv), output="terminal"):
                # Lines as the terminal makes them, without the spinner's own line clearing.
                shown = self.on_terminal(*argv).replace("\r\n", "\n").replace("\r\x1b[2K", "")
                self.assertIn(ESCAPED, shown)
                self.assertEqual(raw_controls(shown), [], shown)
                self.assertNotIn("\nforged line", shown)
            self.fake.clear_scripts()

    def test_init_shows_the_organization_and_project_names_on_their_lines(self):
        self.fake.auth.organizations[0]["name"] = FORGED
        self.fake.auth.projects[DEFAULT_ORG][0]["name"] = FORGED
        (self.work / "piped").mkdir()
        result = self.run_qm("init", "--no-confirm", "-d", str(self.work / "piped"))
        self.assertEqual(result.status, 0, result.err)
        # As received for a redirected output; one field of its line on a terminal.
        self.assertIn(f"found organization: {FORGED} (org-1)\n", result.err)
        self.assertIn(f"found project: {FORGED} (proj-1)\n", result.err)
        (self.work / "shown").mkdir()
        shown = self.on_terminal("init", "--no-confirm", "-d", str(self.work / "shown"))
        shown = shown.replace("\r\n", "\n")
        self.assertIn(f"found organization: {ESCAPED} (org-1)\n", shown)
        self.assertIn(f"found project: {ESCAPED} (proj-1)\n", shown)
        self.assertEqual(raw_controls(shown), [], shown)

    def test_image_build_warnings_are_one_line_on_a_terminal(self):
        # The builder sandbox cannot be removed: the warning quotes the service's refusal.
        self.fake.script("DELETE", f"{NS}/sandboxes/{{ident}}", status=500,
                         content_type="text/plain", body=FORGED.encode())
        shown = self.on_terminal("sbx", "image", "import", "ubuntu").replace("\r\n", "\n")
        self.assertIn("Failed to terminate rootfs builder sandbox", shown)
        self.assertIn(ESCAPED, shown)
        self.assertEqual(raw_controls(shown.replace("\r\x1b[2K", "")), [], shown)

    def test_json_output_writes_controls_and_separators_as_escapes(self):
        # The same values, but no character that a terminal could act on (U+009B begins a
        # control sequence) or that reads as a line break.
        text = "a\u009b2J\u0085b\x7fc\u2028d\u2029e"
        escaped = "a\\u009b2J\\u0085b\\u007fc\\u2028d\\u2029e"
        cases = self.json_listings_holding(text)
        for argv, member in cases:
            with self.subTest(" ".join(argv)):
                result = self.run_qm(*argv)
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(raw_controls(result.out), [], result.out)
                self.assertIn(escaped, result.out)
                if member is not None:
                    self.assertEqual(member(json.loads(result.out)), text)

    # The guide after sbx create puts the service's sandbox ID into the command lines it shows
    # for copying: a person who copies "qm sbx ssh ID" must not run whatever the ID holds after
    # a ";". Such an ID is quoted, and each line runs in a shell as the one command shown.
    def test_commands_of_the_guide_hold_the_service_text_as_one_word(self):
        sid = "sbx1;touch${IFS}pwned"
        self.fake.script("POST", f"{NS}/sandboxes", json={"sandbox_id": sid, "status": "running"})
        shown = self.on_terminal("sbx", "create", "--no-wait").replace("\r\n", "\n")
        commands = [line for line in shown.splitlines() if line.startswith("  qm sbx ")]
        # ssh, exec and name; the tip, chosen at random, may be the copy's.
        self.assertIn(len(commands), (3, 4), shown)
        shell = self.tmp / "shell"
        shell.mkdir()
        expected = {"ssh": ["sbx", "ssh", sid],
                    "exec": ["sbx", "exec", sid, "--", "bash", "-c", "echo Hello, World!"],
                    "name": ["sbx", "name", sid, "new-name"],
                    "cp": ["sbx", "cp", "./myfile.py", sid + ":/tmp/myfile.py"]}
        for line in commands:
            words = list(shlex.shlex(line, posix=True, punctuation_chars=True))
            self.assertEqual([w for w in words if set(w) <= set(";&|()`")], [], line)
            # As /bin/sh reads it, the placeholder filled in: one command, the ID one argument.
            ran = subprocess.run(
                ["/bin/sh", "-c", "qm() { printf '%s\\n' \"$@\"; }\n"
                 + line.replace("<name>", "new-name")],
                cwd=shell, capture_output=True, text=True)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            self.assertEqual(ran.stdout.splitlines(), expected[words[2]], line)
            self.assertEqual(list(shell.iterdir()), [], line)

    # An error report shows the body of a refusal: on a terminal a line feed in it is escaped,
    # so that it cannot start a line of the report that passes for the command's own output.
    # Off a terminal the body goes out whole, for scripts to capture.
    def test_error_bodies_cannot_add_lines_to_the_report(self):
        body = "refused\nSandbox web terminated"
        cases = [
            # The command line's own requests, the client library's, a copy's (read whole), and
            # a JSON body's message.
            (("sbx", "terminate", "web"), "DELETE", f"{NS}/sandboxes/web", body),
            (("fs", "ls"), "GET", f"{PLATFORM}/file-systems", body),
            (("sbx", "copy", "web"), "POST", f"{NS}/sandboxes/{{ident}}/copy", body),
            (("ssh-keys", "add", "--name", "k", "ssh-ed25519 AAAA"), "POST",
             "/platform/v1/users/me/ssh-keys", json.dumps({"message": body})),
        ]
        for argv, method, path, reply in cases:
            self.fake.clear_scripts()
            self.fake.script(method, path, status=409, content_type="text/plain",
                             body=reply.encode())
            with self.subTest(" ".join(argv), output="terminal"):
                shown = self.on_terminal(*argv).replace("\r\n", "\n")
                self.assertIn("refused\\x0aSandbox web terminated", shown)
                self.assertNotIn("\nSandbox web terminated", shown)
            with self.subTest(" ".join(argv), output="pipe"):
                result = self.run_qm(*argv)
                self.assertEqual(result.status, 1, result.err)
                self.assertIn(body + "\n", result.err)

    # On a terminal the JSON output writes the characters that show as something else than
    # themselves (a right-to-left override shows what follows it reversed, a zero width space
    # or a tag shows as nothing), which the tables and fields escape there, as \u escapes: the
    # same JSON values. An emoji's joiner is kept, as in fields. Off a terminal nothing changes.
    def test_json_output_on_a_terminal_shows_invisible_characters_escaped(self):
        text = "ls\u202etxt.exe\u200b\U000e0041 \U0001f469\u200d\U0001f4bb"
        escaped = "ls\\u202etxt.exe\\u200b\\udb40\\udc41 \U0001f469\u200d\U0001f4bb"
        cases = self.json_listings_holding(text)
        for argv, member in cases:
            with self.subTest(" ".join(argv)):
                shown = self.on_terminal(*argv)
                self.assertIn(escaped, shown)
                self.assertEqual(member(json.loads(shown)), text)
                piped = self.run_qm(*argv)
                self.assertEqual(piped.status, 0, piped.err)
                self.assertIn(text, piped.out)
                self.assertEqual(json.loads(piped.out), json.loads(shown))
