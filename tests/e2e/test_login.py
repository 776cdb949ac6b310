"""qm login: the device-code flow against the fake platform."""

import fcntl
import os
import re
import stat
import subprocess
import threading
import time
import unittest
from pathlib import Path

from qmtest import FILE_SIZE_LIMIT_ENV, PASS, FakePlatform, QmTestCase, Reply, json_reply

OTHER_UID = 4242  # a user with no entry in the user database


def seconds(n: int) -> str:
    return "second" if n == 1 else "seconds"


def browser_countdown() -> str:
    return "".join(f"Opening the browser in {n} {seconds(n)}...\n" for n in range(5, 0, -1))


def poll_countdown(check: int) -> str:
    return "".join(
        f"Waiting for browser approval. Check #{check}; checking again in {n} {seconds(n)}...\n"
        for n in range(5, 0, -1))


def login_intro(api_url: str, user_code: str = "QWER-TYUI", url_code: str | None = None) -> str:
    return ("we're going to open a web browser for you to enter a one-time code.\n"
            f"Your code is: {user_code}\n"
            f"URL: {api_url}/cli/login?user_code={url_code or user_code}\n"
            + browser_countdown())


WAITING = "Waiting for browser approval. Complete the flow in your browser.\n"
APPROVED = "Browser approval received. Requesting your PAT...\n"


class LoginTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.urls = self.fake_browser()

    def test_approved_after_pending_poll_stores_token(self):
        auth = self.fake.auth
        auth.script_poll("pending", "approved")
        auth.exchange_organization = "org-7"
        auth.exchange_project = "proj-7"

        result = self.run_qm("login")

        self.assertQm(result, 0, stdout="", stderr=(
            login_intro(self.api_url) + WAITING + poll_countdown(2) + APPROVED
            + "login successful!\n"))
        self.assertEqual(self.urls.read_text(), f"{self.api_url}/cli/login?user_code=QWER-TYUI\n")
        self.assertEqual(self.read_credentials(), {
            self.api_url: {"token": auth.access_token, "organization": "org-7",
                           "project": "proj-7"}})
        self.assertEqual(stat.S_IMODE(self.credentials_path.stat().st_mode), 0o600)
        self.assertEqual(auth.latest.poll_count, 2)

        start = self.fake.last("POST", "/platform/cli/login/start")
        body = start.json()
        self.assertEqual(body["client_version"], "quillmarsh-cli/0.5.57")
        self.assertEqual(body["os"], "linux-x86_64")
        node = os.uname().nodename.strip()
        if node:
            self.assertEqual(body["device_name"], node)
        self.assertEqual(start.header("Content-Type"), "application/json")
        exchange = self.fake.last("POST", "/platform/cli/login/exchange")
        self.assertEqual(exchange.json(), {"device_code": auth.latest.device_code})
        # The login requests carry no credential and none of the command line's headers.
        for req in self.fake.requests_to(path="/platform/cli/login/{step}"):
            self.assertIsNone(req.header("Authorization"), req)
            self.assertIsNone(req.header("traceparent"), req)
            self.assertNotIn("Quillmarsh", req.header("User-Agent") or "", req)

    def test_still_waiting_line_after_sixth_check(self):
        self.fake.auth.script_poll("pending", "pending", "pending", "pending", "pending",
                                   "approved")
        self.fake.auth.exchange_organization = "o"
        self.fake.auth.exchange_project = "p"
        result = self.run_qm("login")
        waiting = "".join(poll_countdown(c) for c in range(2, 7))
        self.assertQm(result, 0, stderr=(
            login_intro(self.api_url) + WAITING + waiting
            + "Still waiting. If the browser did not open, use the URL above.\n"
            + APPROVED + "login successful!\n"))

    def test_expired_and_denied_logins_store_nothing(self):
        cases = [
            ("expired", "Login request expired.\n",
             "Error: login request has expired. run 'qm login' to start a new one.\n"),
            ("failed", "Login request denied.\n",
             "Error: login request was denied. run 'qm login' to try again.\n"),
            ("Approved", "",
             "Error: got unexpected login status 'Approved'. run 'qm login' again.\n"),
        ]
        for status, closing, report in cases:
            with self.subTest(status=status):
                self.fake.auth.script_poll("pending", status)
                result = self.run_qm("login")
                self.assertQm(result, 1, stdout="", stderr=(
                    login_intro(self.api_url) + WAITING + poll_countdown(2) + closing + report))
                self.assertFalse(self.credentials_path.exists())
                self.assertEqual(self.fake.requests_to("POST", "/platform/cli/login/exchange"), [])

    def test_service_errors(self):
        cases = [
            ("POST", "/platform/cli/login/start", Reply(status=503, body=b"down for repairs"),
             "Error: login service returned an error (503 Service Unavailable): down for repairs\n"),
            ("POST", "/platform/cli/login/start", json_reply({"device_code": "d"}),
             "Error: unexpected response from login service\n"),
            ("GET", "/platform/cli/login/poll", json_reply({"state": "approved"}),
             "Error: unexpected response while polling login status\n"),
            ("GET", "/platform/cli/login/poll", Reply(status=599, body=b"odd"),
             "Error: login service returned an error (599 <unknown status code>): odd\n"),
            ("POST", "/platform/cli/login/exchange", json_reply({"token": "x"}),
             "Error: unexpected response during token exchange\n"),
        ]
        for method, path, reply, report in cases:
            with self.subTest(path=path, report=report):
                rule = self.fake.script(method, path, reply)
                result = self.run_qm("login")
                rule.cancel()
                self.assertEqual(result.status, 1, result.err)
                self.assertTrue(result.err.endswith(report), result.err)
                self.assertFalse(self.credentials_path.exists())

    def test_poll_reply_not_json(self):
        self.fake.script("GET", "/platform/cli/login/poll", Reply(body=b"<html>"))
        result = self.run_qm("login")
        self.assertEqual(result.status, 1)
        self.assertIn("Error: unexpected response while polling: error decoding response body",
                      result.err)

    def test_unreachable_service(self):
        api = "http://127.0.0.1:9"
        # A user name and password in the API URL are not shown.
        for given in (api, "http://robot:hunter2@127.0.0.1:9"):
            with self.subTest(given=given):
                result = self.run_qm("login", env={"QUILLMARSH_API_URL": given})
                self.assertEqual(result.status, 1)
                self.assertTrue(result.err.startswith(f"Error: cannot reach {api}: "), result.err)
                self.assertNotIn("hunter2", result.err)

    def test_codes_in_urls(self):
        # The user code is shown as received and encoded in the page URL; the device code is
        # encoded in the poll query and sent as received in the exchange.
        self.fake.script("POST", "/platform/cli/login/start",
                         json=({"device_code": "a b+c/d", "user_code": "AB C+D", "extra": 1}))
        self.fake.script("GET", "/platform/cli/login/poll", json={"status": "approved"})
        self.fake.script("POST", "/platform/cli/login/exchange",
                         json={"access_token": "pat-x", "organization_id": "o", "project_id": "p"})
        result = self.run_qm("login")
        self.assertQm(result, 0, stderr=(
            login_intro(self.api_url, "AB C+D", "AB%20C%2BD") + WAITING + APPROVED
            + "login successful!\n"))
        self.assertEqual(self.fake.last("GET", "/platform/cli/login/poll").raw_query,
                         "device_code=a%20b%2Bc%2Fd")
        self.assertEqual(self.fake.last("POST", "/platform/cli/login/exchange").json(),
                         {"device_code": "a b+c/d"})
        self.assertEqual(self.urls.read_text(), f"{self.api_url}/cli/login?user_code=AB%20C%2BD\n")


    def test_server_text_cannot_drive_the_terminal(self):
        # Control characters in a server's text are shown as escapes on a terminal (here a
        # title change and a colour), and left as they are when standard error is redirected.
        body = b"down\x1b]0;owned\x07 \x1b[31mred"
        rule = self.fake.script("POST", "/platform/cli/login/start",
                                Reply(status=503, body=body))
        redirected = self.run_qm("login")
        self.assertEqual(redirected.status, 1)
        self.assertIn(body, redirected.stderr)
        session = self.qm_tmux("login")
        self.assertEqual(session.wait_exit(), 1)
        self.assertIn("down\\x1b]0;owned\\x07 \\x1b[31mred", session.capture(history=True))
        rule.cancel()

        rule = self.fake.script("POST", "/platform/cli/login/start",
                                json={"device_code": "d", "user_code": "U\x1b[2J"})
        session = self.qm_tmux("login")
        session.wait_for("Your code is: U\\x1b[2J")
        session.send_keys("C-c")
        rule.cancel()

    def test_file_size_limit_fails_cleanly(self):
        # Under `ulimit -f 0` the credentials cannot be written: the run says so before the
        # login starts, and leaves neither the file nor a temporary one behind (the lock file
        # stays).
        result = self.run_program(["sh", "-c", 'ulimit -f 0; exec "$0" "$@"',
                                   *self.qm_argv("login")], env=FILE_SIZE_LIMIT_ENV)
        self.assertEqual(result.status, 1, result.err)
        self.assertIn("File too large", result.err)
        self.assertEqual(self.fake.requests, [])
        self.assertFalse(self.credentials_path.exists())
        if self.credentials_path.parent.exists():
            self.assertEqual([p.name for p in self.credentials_path.parent.iterdir()],
                             [".credentials.toml.lock"])

    def test_any_device_code_is_accepted(self):
        # The device code is a query value, not a path segment: "", "." and ".." are codes too.
        for code in ["", ".", ".."]:
            with self.subTest(code=code):
                rules = [
                    self.fake.script("POST", "/platform/cli/login/start",
                                     json={"device_code": code, "user_code": "U"}),
                    self.fake.script("GET", "/platform/cli/login/poll",
                                     json={"status": "approved"}),
                    self.fake.script("POST", "/platform/cli/login/exchange",
                                     json={"access_token": "pat-x", "organization_id": "o",
                                           "project_id": "p"}),
                ]
                result = self.run_qm("login")
                for rule in rules:
                    rule.cancel()
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(self.fake.last("GET", "/platform/cli/login/poll").raw_query,
                                 f"device_code={code}")
                self.assertEqual(self.fake.last("POST", "/platform/cli/login/exchange").json(),
                                 {"device_code": code})


class LoginCredentialsFileTest(QmTestCase):
    """Where the token goes: a private folder, a link kept as a link, the leftovers of killed
    saves cleared, and a login that could not store its token refused before it starts."""

    def setUp(self) -> None:
        super().setUp()
        self.fake_browser()
        self.fake.auth.exchange_organization = "o"
        self.fake.auth.exchange_project = "p"

    def as_other_user(self, *args: str, env=None):
        for p in (self.tmp, self.work):
            os.chown(p, OTHER_UID, OTHER_UID)
        return self.run_program(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                                 "--clear-groups", *self.qm_argv(*args)], env=env)

    def test_password_in_the_console_url_is_not_shown(self):
        urls = self.fake_browser()
        console = self.api_url.replace("http://", "http://robot:hunter2@")
        result = self.run_qm("login", env={"QUILLMARSH_CLOUD_URL": console})
        self.assertQm(result, 0, "", login_intro(self.api_url) + WAITING + APPROVED
                      + "login successful!\n")
        # The browser gets the whole URL.
        self.assertEqual(urls.read_text(), f"{console}/cli/login?user_code=QWER-TYUI\n")
        # A browser reads user information after "http:" with any slashes or backslashes too.
        host = self.api_url.removeprefix("http://")
        for spelling in (f"http:robot:hunter2@{host}", f"HTTP:/robot:hunter2@{host}",
                         f"http:///robot:hunter2@{host}", f"http:\\\\robot:hunter2@{host}"):
            with self.subTest(spelling=spelling):
                urls.unlink()
                result = self.run_qm("login", env={"QUILLMARSH_CLOUD_URL": spelling})
                self.assertEqual(result.status, 0, result.err)
                self.assertNotIn("hunter2", result.err)
                self.assertIn("URL: " + spelling.replace("robot:hunter2@", ""), result.err)
                self.assertEqual(urls.read_text(), f"{spelling}/cli/login?user_code=QWER-TYUI\n")

    def test_folders_are_private_under_any_umask(self):
        for umask in ("000", "077"):
            with self.subTest(umask=umask):
                if (self.home / ".config").exists():
                    subprocess.run(["rm", "-rf", str(self.home / ".config")], check=True)
                result = self.run_program(["sh", "-c", f'umask {umask}; exec "$0" "$@"',
                                           *self.qm_argv("login")])
                self.assertEqual(result.status, 0, result.err)
                for folder in (self.home / ".config", self.config_dir):
                    self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700, folder)
                self.assertEqual(stat.S_IMODE(self.credentials_path.stat().st_mode), 0o600)

    def test_a_umask_without_the_owners_bits_breaks_no_later_login(self):
        # A login under a umask that takes the owner's own bits (777) leaves nothing behind that
        # the same user cannot open again: the next logins, under any umask, work too.
        if os.geteuid() != 0:
            self.skipTest("only root may run qm as another user")
        for p in (self.tmp, self.home, self.work):
            os.chown(p, OTHER_UID, OTHER_UID)
        for umask in ("777", "277", "022", "777"):
            with self.subTest(umask=umask):
                result = self.run_program(["setpriv", f"--reuid={OTHER_UID}",
                                           f"--regid={OTHER_UID}", "--clear-groups", "sh", "-c",
                                           f'umask {umask}; exec "$0" "$@"',
                                           *self.qm_argv("login")])
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(self.read_credentials()[self.api_url]["token"],
                                 self.fake.auth.access_token)
                self.assertEqual(stat.S_IMODE((self.config_dir / ".credentials.toml.lock")
                                              .stat().st_mode), 0o600)

    def test_a_linked_file_stays_a_link(self):
        dotfiles = self.tmp / "dotfiles"
        dotfiles.mkdir()
        (dotfiles / "credentials.toml").write_text('["https://kept.example.com"]\ntoken = "k"\n')
        self.config_dir.mkdir(parents=True)
        self.credentials_path.symlink_to(dotfiles / "credentials.toml")
        self.assertEqual(self.run_qm("login").status, 0)
        self.assertTrue(self.credentials_path.is_symlink())
        self.assertEqual(self.read_toml(dotfiles / "credentials.toml"), {
            "https://kept.example.com": {"token": "k"},
            self.api_url: {"token": self.fake.auth.access_token, "organization": "o",
                           "project": "p"}})
        self.assertEqual(stat.S_IMODE((dotfiles / "credentials.toml").stat().st_mode), 0o600)
        self.assertEqual(os.listdir(dotfiles), ["credentials.toml"])

    def test_a_save_that_waits_for_another_says_what_it_waits_for(self):
        # Another qm holds the credentials lock: after a second of waiting, the login names the
        # file and the lock, and goes on once the lock is free.
        self.write_credentials(token="old", api_url="https://kept.example.com")
        lock_path = self.config_dir / ".credentials.toml.lock"
        holder = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(holder, fcntl.LOCK_EX)
        line = (f"Waiting for another qm to finish saving {self.credentials_path} "
                f"(it holds {lock_path})\n")
        proc = subprocess.Popen(self.qm_argv("login"), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=self.env(), cwd=self.work)
        told = threading.Event()
        err = bytearray()

        def read() -> None:
            for chunk in iter(lambda: proc.stderr.readline(), b""):
                err.extend(chunk)
                if chunk.decode() == line:
                    told.set()
        reader = threading.Thread(target=read)
        reader.start()
        try:
            self.assertTrue(told.wait(timeout=60), err.decode())
            # Told while it still waits: nothing of the login has started.
            self.assertEqual(self.fake.requests, [])
        finally:
            os.close(holder)
            proc.wait(timeout=60)
            reader.join()
        self.assertEqual(proc.returncode, 0, err.decode())
        self.assertTrue(err.decode().startswith(line), err.decode())
        self.assertEqual(err.decode().count("Waiting for another qm"), 1)
        self.assertEqual(self.read_credentials()["https://kept.example.com"], {"token": "old"})

    def test_temporary_files_of_killed_saves_go(self):
        self.write_credentials(token="old")
        old = self.config_dir / ".credentials.toml.qm-0123abcd"
        young = self.config_dir / ".credentials.toml.qm-89abcdef"
        for path, age in ((old, 2 * 86400), (young, 600)):
            path.write_text('["x"]\ntoken = "leaked"\n')
            os.utime(path, (time.time() - age, time.time() - age))
        self.assertEqual(self.run_qm("login").status, 0)
        self.assertFalse(old.exists())
        self.assertTrue(young.exists())  # may be a save under way

    def test_no_login_where_the_token_could_not_be_saved(self):
        cred = self.credentials_path

        def config_a_file():
            self.config_dir.parent.mkdir(parents=True)
            self.config_dir.write_text("x")

        def unreadable_file():
            self.write_credentials()
            cred.chmod(0)
            for p in (self.home, self.home / ".config", self.config_dir, cred):
                os.chown(p, OTHER_UID, OTHER_UID)

        def home_not_writable():
            os.chown(self.home, 0, 0)
            self.home.chmod(0o755)

        cases = [
            ("folder is a file", config_a_file, False, [],
             f"Error: Cannot create configuration directory: '{self.config_dir}' exists as a "
             "file\n"),
            ("file size limit", lambda: None, False, ["ulimit -f 0"],
             f"Error: IO error: cannot write {cred}: File too large (os error 27)\n"),
            ("unreadable file", unreadable_file, True, [],
             f"Error: IO error: cannot read {cred}: Permission denied (os error 13)\n"),
            ("home not writable", home_not_writable, True, [],
             f"Error: IO error: cannot create the folder {self.config_dir}: Permission denied "
             "(os error 13)\n"),
        ]
        for name, make, other_user, shell, report in cases:
            with self.subTest(name):
                if other_user and os.geteuid() != 0:
                    continue
                subprocess.run(["rm", "-rf", str(self.home / ".config")], check=True)
                make()
                self.fake.clear_requests()
                argv = self.qm_argv("login")
                if other_user:
                    for p in (self.tmp, self.work):
                        os.chown(p, OTHER_UID, OTHER_UID)
                    argv = ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                            "--clear-groups", *argv]
                if shell:
                    argv = ["sh", "-c", "; ".join(shell) + '; exec "$0" "$@"', *argv]
                result = self.run_program(argv, env=FILE_SIZE_LIMIT_ENV if shell else None)
                warning = (f"Warning: {cred} was not read: Permission denied (os error 13)\n"
                           if name == "unreadable file" else "")
                self.assertQm(result, 1, "", warning + report)
                self.assertEqual(self.fake.requests, [])
                if self.config_dir.is_dir():
                    self.assertEqual([p.name for p in self.config_dir.iterdir()
                                      if ".qm-" in p.name], [])

    def test_no_login_without_a_home_folder(self):
        # No HOME, or an empty or relative one, for a user the user database does not know:
        # the token would land in the working tree.
        cases = [("relative HOME", {"HOME": "home"}, False),
                 ("empty HOME, no user entry", {"HOME": ""}, True),
                 ("no HOME, no user entry", {"HOME": None}, True)]
        for name, env, other_user in cases:
            with self.subTest(name):
                if other_user and os.geteuid() != 0:
                    continue
                self.fake.clear_requests()
                result = (self.as_other_user("login", env=env) if other_user
                          else self.run_qm("login", env=env))
                self.assertQm(result, 1, "", "Error: cannot determine the home directory; set "
                                             "HOME\n")
                self.assertEqual(self.fake.requests, [])
                self.assertEqual(os.listdir(self.work), [])


class ConcurrentLoginTest(QmTestCase):
    """Logins to several platforms at once, their token exchanges answered together so that
    their saves meet: each keeps the others' entries."""

    LOGINS = 8
    ROUNDS = 4

    def test_every_entry_survives(self):
        self.fake_browser()
        fakes = []
        for i in range(self.LOGINS):
            fake = FakePlatform().start()
            self.addCleanup(fake.stop)
            fake.auth.access_token = f"pat-{i}"
            fake.auth.exchange_organization = f"org-{i}"
            fake.auth.exchange_project = f"proj-{i}"
            fakes.append(fake)
        for round_ in range(self.ROUNDS):
            with self.subTest(round=round_):
                self.write_credentials(token="kept", api_url="https://kept.example.com")
                barrier = threading.Barrier(self.LOGINS, timeout=30)

                def together(_req):
                    try:
                        barrier.wait()
                    except threading.BrokenBarrierError:
                        pass
                    return PASS

                rules = [f.script("POST", "/platform/cli/login/exchange", together)
                         for f in fakes]
                procs = [subprocess.Popen(self.qm_argv("login"), stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                          env=self.env({"QUILLMARSH_API_URL": f.url,
                                                        "QUILLMARSH_CLOUD_URL": f.url}),
                                          cwd=self.work)
                         for f in fakes]
                for proc in procs:
                    _, err = proc.communicate(timeout=60)
                    self.assertEqual(proc.returncode, 0, err)
                for rule in rules:
                    rule.cancel()
                self.assertEqual(self.read_credentials(), {
                    "https://kept.example.com": {"token": "kept"},
                    **{f.url: {"token": f"pat-{i}", "organization": f"org-{i}",
                               "project": f"proj-{i}"} for i, f in enumerate(fakes)}})


class LoginBrowserTest(QmTestCase):
    def test_failing_opener_does_not_stop_the_login(self):
        urls = self.fake_browser(status=3)
        self.fake.auth.exchange_organization = "o"
        self.fake.auth.exchange_project = "p"
        result = self.run_qm("login")
        self.assertQm(result, 0, stderr=(
            login_intro(self.api_url)
            + "failed to open web browser. please open the URL above manually and enter the code.\n"
            + WAITING + APPROVED + "login successful!\n"))
        self.assertEqual(len(urls.read_text().splitlines()), 1)
        self.assertIn(self.api_url, self.read_credentials())

    def test_opening_the_page_approves(self):
        # The fake's console page approves the login it is opened for.
        self.fake_browser(visit=True)
        self.fake.auth.script_poll("pending")
        self.fake.auth.exchange_organization = "o"
        self.fake.auth.exchange_project = "p"
        result = self.run_qm("login")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.fake.auth.latest.poll_count, 1)

    def test_terminal_lines_overwrite_one_another(self):
        self.fake_browser()
        self.fake.auth.script_poll("pending", "approved")
        self.fake.auth.exchange_organization = "o"
        self.fake.auth.exchange_project = "p"
        session = self.qm_tmux("login")
        self.assertEqual(session.wait_exit(), 0)
        screen = session.capture(history=True)
        lines = [line.rstrip() for line in screen.splitlines() if line.strip()]
        self.assertEqual(lines[-3:], ["Opening browser...", APPROVED.strip(), "login successful!"])
        self.assertNotIn("Opening the browser in", screen)
        self.assertNotIn("Check #2", screen)


class LoginSetupOfferTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.fake_browser()

    def test_setup_runs_when_exchange_gives_no_project(self):
        self.fake.auth.exchange_organization = "org-1"
        result = self.run_qm("login")
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.err.endswith(
            "login successful!\n"
            "\nNo organization and project configuration found. Let's set up your project.\n\n"
            "initializing QuillMarsh configuration...\n\n"
            "found organization: Acme (org-1)\n\n"
            "found project: Main (proj-1)\n\n"
            f"configuration saved to {self.work.resolve()}/.quillmarsh/config.toml\n"
            "\nYou can now use QuillMarsh commands in this project without specifying "
            "--organization and --project flags.\n"), result.err)
        self.assertEqual(self.read_credentials()[self.api_url],
                         {"token": self.fake.auth.access_token, "organization": "org-1"})
        self.assertEqual(self.read_toml(self.work / ".quillmarsh" / "config.toml"),
                         {"organization": "org-1", "project": "proj-1"})
        self.assertEqual(self.fake.last("GET", "/platform/v1/organizations").bearer,
                         self.fake.auth.access_token)

    def test_settings_of_the_project_file_survive_the_setup(self):
        # Logged in through the project file's API URL, the next command finds the login.
        self.write_project_settings({"quillmarsh": {"api_url": self.api_url},
                                     "dovecrag": {"namespace": "team"}}, organization="org-1")
        no_url = {"QUILLMARSH_API_URL": None, "QUILLMARSH_CLOUD_URL": None}
        result = self.run_qm("login", env=no_url)
        self.assertEqual(result.status, 0, result.err)
        self.assertIn("found project: Main (proj-1)\n", result.err)
        self.assertEqual(self.read_toml(self.work / ".quillmarsh" / "config.toml"), {
            "quillmarsh": {"api_url": self.api_url}, "dovecrag": {"namespace": "team"},
            "organization": "org-1", "project": "proj-1"})
        whoami = self.run_qm("whoami", env=no_url)
        self.assertEqual(whoami.status, 0, whoami.err)
        self.assertIn("Personal Access Token", whoami.out)

    def test_gitignore_that_cannot_be_read_is_left_alone(self):
        # A FIFO would hang the set-up and a device would fill the memory: neither is read,
        # and the login and the set-up still succeed.
        self.fake.auth.exchange_organization = "org-1"
        gitignore = self.work / ".gitignore"
        for what in ("fifo", "/dev/zero"):
            with self.subTest(what):
                if what == "fifo":
                    os.mkfifo(gitignore)
                else:
                    gitignore.symlink_to(what)
                try:
                    result = self.run_qm("login", timeout=30)
                    self.assertEqual(result.status, 0, result.err)
                    self.assertTrue((self.work / ".quillmarsh" / "config.toml").exists())
                    if what == "fifo":
                        self.assertTrue(stat.S_ISFIFO(gitignore.lstat().st_mode))
                    else:
                        self.assertEqual(os.readlink(gitignore), what)
                finally:
                    gitignore.unlink()
                    (self.work / ".quillmarsh" / "config.toml").unlink(missing_ok=True)

    def test_setup_saves_nothing_through_a_link_out_of_the_project(self):
        # A repository's settings file that leads out (git makes links as the user): the login
        # keeps its token, the set-up refuses and names the link, and nothing else is written.
        cargo = self.home / ".cargo" / "config.toml"
        cargo.parent.mkdir()
        cargo.write_text("[build]\njobs = 2\n")
        (self.work / ".git").mkdir()
        (self.work / ".quillmarsh").mkdir()
        (self.work / ".quillmarsh" / "config.toml").symlink_to("../../home/.cargo/config.toml")
        root = self.work.resolve()
        result = self.run_qm("login")
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.err.endswith(
            "login successful!\n"
            "\nNo organization and project configuration found. Let's set up your project.\n\n"
            f"Cannot save configuration: '{root}/.quillmarsh/config.toml' is a link to '{cargo}', "
            f"outside the project '{root}'\n"
            "\nYou can run 'qm init' later to complete the setup.\n"), result.err)
        self.assertEqual(self.read_credentials()[self.api_url],
                         {"token": self.fake.auth.access_token})
        self.assertEqual(cargo.read_text(), "[build]\njobs = 2\n")
        self.assertEqual(sorted(os.listdir(self.work)), [".git", ".quillmarsh"])
        self.assertEqual(os.listdir(self.work / ".quillmarsh"), ["config.toml"])

    def test_ctrl_c_at_the_setup_question_skips_the_setup_and_keeps_the_login(self):
        # The login is made before the set-up is offered: cancelling its question says how to
        # finish later, and the login stands with 0.
        self.fake.auth.add_organization("org-2", "Second", [])
        session = self.qm_tmux("login")
        session.wait_for("Select an organization")
        session.send_keys("C-c")
        self.assertEqual(session.wait_exit(), 0)
        self.assertIn("You can run 'qm init' later to complete the setup.",
                      session.capture(history=True))
        self.assertEqual(self.read_credentials()[self.api_url],
                         {"token": self.fake.auth.access_token})
        self.assertFalse((self.work / ".quillmarsh").exists())

    def test_options_skip_the_setup(self):
        result = self.run_qm("--organization", "o-opt", "--project", "p-opt", "login")
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.err.endswith(APPROVED + "login successful!\n"), result.err)
        self.assertEqual(self.read_credentials()[self.api_url],
                         {"token": self.fake.auth.access_token})
        self.assertFalse((self.work / ".quillmarsh").exists())

    def test_failed_setup_keeps_the_login(self):
        self.fake.auth.add_organization("org-2", "Second", [{"id": "p2", "name": "P2"}])
        result = self.run_qm("--debug", "login")
        self.assertQm(result, 0, stdout="")
        # Two organizations need a choice, which cannot be made without a terminal.
        self.assertRegex(result.err, re.compile(
            r"multiple organizations found:\n"
            r"  1\. Acme \(ID: org-1\)\n"
            r"  2\. Second \(ID: org-2\)\n"
            r"\nYou can run 'qm init' later to complete the setup\.\n"
            r"Error: [^\n]+\n\Z"))
        self.assertEqual(self.read_credentials()[self.api_url],
                         {"token": self.fake.auth.access_token})


if __name__ == "__main__":
    unittest.main()
