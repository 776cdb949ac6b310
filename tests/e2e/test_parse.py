"""qm parse against the fake document service, with its local cache."""

from __future__ import annotations

import hashlib
import os
import socket
import stat
import time
import unittest

from qmtest import (DEFAULT_ORG, DEFAULT_PROJECT, DEFAULT_TOKEN, QmTestCase, Reply,
                    SANITIZED, planted_entries, sse)

BASE = "/documents/v2"


class ParseTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.cache = self.home / ".quillmarsh" / "cache" / "parse"

    def entry(self, key: str, api_url: str | None = None, token: str = DEFAULT_TOKEN,
              organization: str = DEFAULT_ORG, project: str = DEFAULT_PROJECT):
        """The entry of a document key ("url:…|pages:all") for a platform and account."""
        account = "".join(f"{len(p)}:{p}|" for p in (token, organization, project))
        account = hashlib.sha256(f"token|{account}".encode()).hexdigest()
        scope = f"api:{api_url or self.api_url}|account:{account}"
        return self.cache / (hashlib.sha256(f"{scope}|{key}".encode()).hexdigest() + ".txt")

    def test_local_file_then_cache_then_ignore_cache(self):
        doc = self.work / "notes.txt"
        doc.write_bytes(b"first paragraph\n\nsecond one\n")
        result = self.run_qm("parse", "notes.txt", "-p", " 1-3 ")
        self.assertQm(result, 0, "# notes.txt\n\nfirst paragraph\n\nsecond one\n",
                      "Uploading notes.txt...\nParsing...\n")
        upload = self.fake.documents.uploads["file-0001"]
        self.assertEqual((upload.filename, upload.data), ("notes.txt", doc.read_bytes()))
        self.assertEqual(self.fake.last("POST", f"{BASE}/parse").json()["page_range"], "1-3")
        entry = self.entry(f"file:{hashlib.sha256(doc.read_bytes()).hexdigest()}|pages:1-3")
        self.assertEqual(entry.read_text(), "# notes.txt\n\nfirst paragraph\n\nsecond one")
        self.assertEqual(stat.S_IMODE(entry.stat().st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(self.cache.stat().st_mode), 0o700)
        self.assertEqual([p.name for p in self.cache.iterdir()], [entry.name])  # no temporary left

        # The same content under another name is served from the cache, with no request.
        (self.work / "copy.txt").write_bytes(doc.read_bytes())
        self.fake.clear_requests()
        result = self.run_qm("parse", "copy.txt", "--pages", "1-3")
        self.assertQm(result, 0, "# notes.txt\n\nfirst paragraph\n\nsecond one\n", "")
        self.assertEqual(self.fake.requests, [])

        result = self.run_qm("parse", "copy.txt", "--pages", "1-3", "-I")
        self.assertQm(result, 0, "# copy.txt\n\nfirst paragraph\n\nsecond one\n",
                      "Uploading copy.txt...\nParsing...\n")
        self.assertEqual(entry.read_text(), "# copy.txt\n\nfirst paragraph\n\nsecond one")

    def test_url(self):
        url = "https://docs.example/report.pdf"
        self.fake.documents.script_url(url, "# Report", "| a | b |")
        result = self.run_qm("parse", url)
        self.assertQm(result, 0, "# Report\n\n| a | b |\n", "Parsing...\n")
        self.assertEqual(self.fake.last("POST", f"{BASE}/parse").json(), {
            "file_url": url,
            "parsing_options": {"chunking_strategy": "fragment", "table_output_mode": "markdown"}})
        self.assertEqual(self.fake.requests_to("PUT"), [])
        self.assertTrue(self.entry(f"url:{url}|pages:all").exists())
        self.fake.clear_requests()
        self.assertQm(self.run_qm("parse", url), 0, "# Report\n\n| a | b |\n", "")
        self.assertEqual(self.fake.requests, [])

    def test_no_cache_without_a_real_home(self):
        # A relative HOME would put the cache into the working tree, where `git add` finds it.
        self.fake.auth.add_api_key("k1", organization_id=DEFAULT_ORG, project_id=DEFAULT_PROJECT)
        url = "https://docs.example/report.pdf"
        self.fake.documents.script_url(url, "# Report")
        for home in ("home", "."):
            with self.subTest(home=home):
                result = self.run_qm("parse", url, env={"HOME": home, "QUILLMARSH_API_KEY": "k1"})
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(result.out, "# Report\n")
                self.assertIn("Warning: cannot determine the home directory; set HOME. "
                              "The result is not cached.\n", result.err)
                self.assertEqual(list(self.work.iterdir()), [])

    def test_failures_write_no_cache(self):
        (self.work / "a.txt").write_text("x")
        self.fake.documents.script_events(
            sse.Event(event="parse_failed", data={"error": "encrypted document"}))
        self.assertQm(self.run_qm("parse", "a.txt"), 1, "",
                      "Uploading a.txt...\nParsing...\nError: Parse failed: encrypted document\n")
        # A stream that ends inside its result event (no blank line, JSON cut) has no result.
        self.fake.documents.script_events(
            sse.Raw(b'event: parse_done\ndata: {"chunks":[{"content":"x"}'))
        self.assertQm(self.run_qm("parse", "a.txt"), 1, "",
                      "Uploading a.txt...\nParsing...\n"
                      "Error: Parse stream ended without a result event\n")
        self.fake.script("PUT", f"{BASE}/files", Reply(status=413, body="too large"))
        self.assertQm(self.run_qm("parse", "a.txt"), 1, "",
                      "Uploading a.txt...\nError: Upload failed (413 Payload Too Large): too large\n")
        self.assertFalse(self.cache.exists())
        self.assertQm(self.run_qm("parse", "HTTPS://x.example/a"), 1, "",
                      "Error: File not found: HTTPS://x.example/a\n")
        self.assertQm(self.run_qm("parse", "missing.pdf"), 1, "",
                      "Error: File not found: missing.pdf\n")

    def test_a_document_that_is_no_regular_file_is_named(self):
        # Not "not found", and never a wait: what the path is, by name, before any request.
        # (/dev/null is the empty input, read as an empty file is.)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(str(self.work / "run.sock"))
        cases = [
            (".", "not a regular file: a directory", None),
            ("run.sock", "not a regular file: a socket", None),
            ("/proc/self/status", "a kernel file: its size does not tell what it holds", None),
        ]
        for path, what, stdin in cases:
            with self.subTest(path):
                self.assertQm(self.run_qm("parse", path, stdin=stdin, timeout=30), 1, "",
                              f"Error: IO error: failed to read {path}: {what}\n")
        self.assertEqual(self.fake.requests, [])
        self.assertFalse(self.cache.exists())

    def test_a_document_through_a_pipe(self):
        # The user named it: a pipe is read to its end, as a file would be, and uploaded.
        result = self.run_qm("parse", "/dev/stdin", stdin=b"piped paragraph\n")
        self.assertQm(result, 0, "# stdin\n\npiped paragraph\n", "Uploading stdin...\nParsing...\n")
        upload = self.fake.documents.uploads["file-0001"]
        self.assertEqual((upload.filename, upload.data), ("stdin", b"piped paragraph\n"))

    def test_a_document_through_a_descriptor_gets_a_neutral_name(self):
        # A path that reaches the document through a descriptor names no file: the upload is
        # "stdin" for standard input and "document" for any other descriptor, never a number;
        # a file, a FIFO or a link of the user's keeps its own name, digits and all.
        (self.work / "63").write_text("numbered file\n")
        os.mkfifo(self.work / "notes.pipe")
        (self.work / "report.pdf").symlink_to("/dev/fd/3")
        (self.work / "piped.txt").symlink_to("/dev/stdin")
        cases = [
            # what the shell runs ("$0" is qm), the upload's name
            ('"$0" parse -I <(printf "substituted\\n")', "document"),
            ('"$0" parse -I /dev/fd/3 3<<<"through fd 3"', "document"),
            ('"$0" parse -I //dev/./fd/3 3<<<"through fd 3, spelled oddly"', "document"),
            ('"$0" parse -I /proc/self/fd/4 4<<<"through proc"', "document"),
            ('"$0" parse -I /proc/thread-self/fd/4 4<<<"through the thread"', "document"),
            ('cd /dev/fd && exec "$0" parse -I 3 3<<<"from within /dev/fd"', "document"),
            ('"$0" parse -I /dev/fd/0 <<<"standard input by number"', "stdin"),
            ('"$0" parse -I /proc/self/fd/0 <<<"standard input through proc"', "stdin"),
            ('printf "piped to stdin\\n" | "$0" parse -I /dev/stdin', "stdin"),
            ('"$0" parse -I 63', "63"),
            ('printf "through a FIFO\\n" > notes.pipe & "$0" parse -I notes.pipe', "notes.pipe"),
            ('"$0" parse -I report.pdf 3<<<"through a link to fd 3"', "report.pdf"),
            ('"$0" parse -I piped.txt <<<"through a link to /dev/stdin"', "piped.txt"),
        ]
        for script, name in cases:
            with self.subTest(script):
                self.fake.clear_requests()
                result = self.run_program(["bash", "-c", script, str(self.qm_argv()[0])],
                                          timeout=30)
                self.assertEqual(result.status, 0, result.err)
                self.assertTrue(result.out.startswith(f"# {name}\n\n"), result.out)
                self.assertEqual(result.err, f"Uploading {name}...\nParsing...\n")
                upload = self.fake.last("PUT", f"{BASE}/files")
                self.assertIn(f'filename="{name}"'.encode(), upload.body)

    @unittest.skipIf(SANITIZED, "the sanitizers open files of their own to report")
    def test_running_out_of_descriptors_is_named(self):
        # With few descriptors left, a request that cannot get a socket says so, rather than
        # blaming the server; runs that get one go through.
        (self.work / "a.txt").write_text("x")
        url = "https://docs.example/report.pdf"
        self.fake.documents.script_url(url, "# Report")
        short = []
        for n in range(4, 16):
            for args in (("parse", url, "-I"), ("parse", "a.txt", "-I")):
                with self.subTest(nofile=n, args=args):
                    result = self.run_program(["prlimit", f"--nofile={n}", *self.qm_argv(*args)])
                    self.assertNotIn("connect", result.err)
                    if result.status != 0:
                        # With the fewest, the settings files cannot be opened either, which
                        # their warnings say.
                        self.assertIn("Too many open files (os error 24)\n", result.err)
                    if "Caused by: cannot open a socket: Too many open files (os error 24)\n" \
                            in result.err:
                        short.append(n)
        self.assertTrue(short)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run qm as another user")
    def test_a_document_the_user_may_not_read_is_named(self):
        nobody = 65534
        os.chmod(self.tmp, 0o755)
        for path in [self.home, *self.home.rglob("*"), self.work]:
            os.chown(path, nobody, nobody)
        locked = self.tmp / "locked"
        locked.mkdir(mode=0o700)
        (locked / "inside.pdf").write_bytes(b"x")
        secret = self.tmp / "secret.pdf"
        secret.write_bytes(b"x")
        os.chmod(secret, 0o600)
        for path in [secret, locked / "inside.pdf"]:
            with self.subTest(path.name):
                as_nobody = ["setpriv", "--reuid", str(nobody), "--regid", str(nobody),
                             "--clear-groups"]
                result = self.run_program([*as_nobody, *self.qm_argv("parse", str(path))])
                self.assertQm(result, 1, "",
                              f"Error: IO error: failed to read {path}: Permission denied (os error 13)\n")
        self.assertEqual(self.fake.requests, [])

    def test_entries_are_kept_per_platform_and_account_and_expire(self):
        url = "https://docs.example/report.pdf"
        self.fake.documents.script_url(url, "# Report")
        self.assertQm(self.run_qm("parse", url), 0, "# Report\n", "Parsing...\n")
        entry = self.entry(f"url:{url}|pages:all")
        self.assertEqual(entry.read_text(), "# Report")

        # Another account, project or API URL is asked again (here the fake answers with
        # what it was scripted last, so a served entry would show).
        self.fake.documents.script_url(url, "# Fresh")
        other_url = self.api_url.replace("127.0.0.1", "localhost")
        cases = [
            ("another token", {"QUILLMARSH_PAT": "pat-other"}),
            ("another project", {"QUILLMARSH_PROJECT_ID": "proj-2"}),
            ("another API URL", {"QUILLMARSH_API_URL": other_url, "QUILLMARSH_PAT": DEFAULT_TOKEN,
                                 "QUILLMARSH_ORGANIZATION_ID": DEFAULT_ORG,
                                 "QUILLMARSH_PROJECT_ID": DEFAULT_PROJECT}),
        ]
        for what, env in cases:
            with self.subTest(what):
                self.fake.clear_requests()
                self.assertQm(self.run_qm("parse", url, env=env), 0, "# Fresh\n", "Parsing...\n")
        self.assertEqual(entry.read_text(), "# Report")
        self.assertQm(self.run_qm("parse", url), 0, "# Report\n", "")

        # An entry lives seven days; one dated in the future has no age and is not served.
        day = 24 * 3600
        for age, served in ((7 * day - 600, True), (7 * day + 600, False), (-day, False),
                            (-3650 * day, False)):
            with self.subTest(age=age):
                self.fake.documents.script_url(url, "# Fresh")
                self.fake.clear_requests()
                (self.cache / entry.name).write_text("# Report")
                written = time.time() - age
                os.utime(entry, (written, written))
                result = self.run_qm("parse", url)
                if served:
                    self.assertQm(result, 0, "# Report\n", "")
                    self.assertEqual(self.fake.requests, [])
                else:
                    self.assertQm(result, 0, "# Fresh\n", "Parsing...\n")
                    self.assertEqual(entry.read_text(), "# Fresh")

    def test_only_own_entries_are_served(self):
        # A cache folder that others can write to (a shared home, a folder made by hand): what
        # someone else put at an entry's name is a miss, never printed, waited on or read.
        url = "https://docs.example/report.pdf"
        self.fake.documents.script_url(url, "# Fresh")
        entry = self.entry(f"url:{url}|pages:all")
        self.cache.mkdir(parents=True)
        os.chmod(self.cache, 0o777)
        ours = self.tmp / "ours.txt"
        ours.write_text("# A file of the user's own")
        for what, plant in planted_entries(entry, ours, b"# Planted"):
            with self.subTest(what):
                plant()
                self.fake.clear_requests()
                self.assertQm(self.run_qm("parse", url, timeout=30), 0, "# Fresh\n", "Parsing...\n")
                self.assertEqual(len(self.fake.requests_to("POST", f"{BASE}/parse")), 1)
                if what != "a directory":
                    # Replaced by the user's own entry, which the next run serves.
                    self.assertFalse(entry.is_symlink())
                    self.assertEqual(entry.read_text(), "# Fresh")
                    self.assertEqual(entry.stat().st_uid, os.geteuid())
                    self.assertEqual(ours.read_text(), "# A file of the user's own")
