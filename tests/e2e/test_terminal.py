"""Terminal prompts, count-downs, spinners and the browser opener, driven in tmux."""

import os
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

import qmtest  # noqa: F401  (the driver runs with a HOME of the test process's own)

DEMO = os.environ.get("QM_TERM_DEMO", "")
TIMEOUT = 20.0


def read_file(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_until(predicate, what, timeout=TIMEOUT):
    """Polls briefly until predicate() gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


@unittest.skipUnless(DEMO and os.path.exists(DEMO), "QM_TERM_DEMO not set")
@unittest.skipUnless(shutil.which("tmux"), "tmux not installed")
class TerminalTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-term-")
        self.socket = os.path.join(self.dir, "tmux.sock")
        self.out = os.path.join(self.dir, "out.txt")
        self.rc = os.path.join(self.dir, "rc.txt")
        self.started = False

    def tearDown(self):
        if self.started:
            subprocess.run(["tmux", "-S", self.socket, "kill-server"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True,
                              capture_output=True, text=True).stdout

    def start(self, args, env=None, redirect_stderr=False):
        env_words = [f"{k}={v}" for k, v in (env or {}).items()]
        command = shlex.join(["env", "TERM=xterm-256color", *env_words, DEMO, *args])
        command += " >" + shlex.quote(self.out)
        if redirect_stderr:
            command += " 2>" + shlex.quote(self.out + ".err")
        # The pane stays open after the program ends so its last screen can be read.
        command += "; echo $? >" + shlex.quote(self.rc) + "; exec tail -f /dev/null"
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", command)
        self.started = True

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def literal(self, text):
        self.tmux("send-keys", "-l", text)

    def wait_screen(self, text):
        return wait_until(lambda: text in self.screen() and self.screen(), repr(text))

    def result(self):
        rc = wait_until(lambda: read_file(self.rc).strip(), "the program to end")
        with open(self.out, encoding="utf-8") as f:
            return int(rc), f.read()

    # selection

    def test_select_moves_with_arrows_and_jk_and_needs_a_move_before_enter(self):
        self.start(["select", "Select an organization", "alpha", "beta (b1)", "gamma"])
        self.wait_screen("Select an organization")
        # Nothing is marked yet, so this Enter chooses nothing.
        self.keys("Enter")
        self.keys("Down", "Down")
        screen = self.wait_screen("\u276f beta (b1)")
        self.assertNotIn("\u276f alpha", screen)
        self.keys("j", "j")  # gamma, then round to alpha
        self.wait_screen("\u276f alpha")
        self.keys("k", "Up")  # round to gamma, then beta
        self.wait_screen("\u276f beta (b1)")
        self.keys("Enter")
        self.assertEqual(self.result(), (0, "result: 1 beta (b1)\n"))
        screen = self.screen()
        self.assertIn("\u2714 Select an organization \u00b7 beta (b1)", screen)
        self.assertNotIn("gamma", screen)  # the list is cleared once chosen

    def test_select_with_initial_entry_and_up_from_nothing(self):
        self.start(["select", "Pick", "--initial", "2", "a", "b", "c"])
        self.wait_screen("\u276f c")
        self.keys("Enter")
        self.assertEqual(self.result(), (0, "result: 2 c\n"))

        self.tearDown()
        self.setUp()
        self.start(["select", "Pick", "a", "b", "c"])
        self.wait_screen("Pick")
        self.keys("Up", "Enter")
        self.assertEqual(self.result(), (0, "result: 2 c\n"))

    def test_select_aborts_on_escape_and_ctrl_c(self):
        for key in ("Escape", "C-c"):
            with self.subTest(key=key):
                self.tearDown()
                self.setUp()
                self.start(["select", "Pick", "a", "b"], redirect_stderr=False)
                self.wait_screen("Pick")
                self.keys("Down", key)
                rc, out = self.result()
                self.assertEqual((rc, out), (1, ""))
                screen = self.wait_screen("error: the prompt was cancelled")
                self.assertIn("\u2718 Pick", screen)
                self.assertNotIn("\u276f", screen)

    def test_long_list_scrolls_within_the_window(self):
        items = [f"item-{i:02d}" for i in range(60)]
        self.start(["select", "Pick", *items])
        self.wait_screen("item-00")
        self.assertNotIn("item-59", self.screen())
        self.keys("Up")  # the last entry comes into view
        screen = self.wait_screen("\u276f item-59")
        self.assertNotIn("item-00", screen)
        self.keys("Enter")
        self.assertEqual(self.result(), (0, "result: 59 item-59\n"))

    # yes/no

    def test_confirm_keys(self):
        cases = [
            ("y", ["y"], "yes"),
            ("y", ["N"], "no"),
            ("y", ["Enter"], "yes"),
            ("n", ["Enter"], "no"),
            ("n", ["x", "q", "Y"], "yes"),  # other keys are ignored
        ]
        for default, keys, answer in cases:
            with self.subTest(default=default, keys=keys):
                self.tearDown()
                self.setUp()
                self.start(["confirm", "Is this correct?", default])
                self.wait_screen("Is this correct? (Y/n)" if default == "y"
                                 else "Is this correct? (y/N)")
                self.keys(*keys)
                self.assertEqual(self.result(), (0, f"result: {answer}\n"))
                self.assertIn(f"\u2714 Is this correct? \u00b7 {answer}", self.screen())

    # text input

    def test_input_default_typing_and_backspace(self):
        self.start(["input", "Enter project root directory", "--default", "/srv/app"])
        self.wait_screen("Enter project root directory (/srv/app)")
        self.keys("Enter")
        self.assertEqual(self.result(), (0, "result: [/srv/app]\n"))

        self.tearDown()
        self.setUp()
        self.start(["input", "Name"])
        self.wait_screen("Name")
        self.literal("h\u00e9llo \u4e16\u754c!")
        self.keys("BSpace", "BSpace")  # removes "!" and the wide character whole
        self.wait_screen("h\u00e9llo \u4e16")
        self.keys("Enter")
        self.assertEqual(self.result(), (0, "result: [h\u00e9llo \u4e16]\n"))

    def test_input_validation_asks_again(self):
        self.start(["input", "Name", "--reject", "bad"])
        self.wait_screen("Name")
        self.literal("bad")
        self.keys("Enter")
        self.wait_screen("'bad' is not allowed")
        self.keys("BSpace", "BSpace", "BSpace")
        self.literal("good")
        self.keys("Enter")
        self.assertEqual(self.result(), (0, "result: [good]\n"))
        screen = self.screen()
        self.assertIn("\u2714 Name \u00b7 good", screen)
        self.assertNotIn("not allowed", screen)

    # without a terminal

    def test_prompts_fail_without_a_terminal_instead_of_waiting(self):
        cases = [
            ["confirm", "Is this correct?", "y"],
            ["input", "Name", "--default", "x"],
            ["select", "Pick", "a", "b"],
        ]
        for args in cases:
            with self.subTest(args=args):
                # A pipe that is never written to nor closed: reading it would hang.
                r, w = os.pipe()
                try:
                    proc = subprocess.run([DEMO, *args], stdin=r, capture_output=True,
                                          text=True, timeout=TIMEOUT)
                finally:
                    os.close(r)
                    os.close(w)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, "")
                self.assertEqual(proc.stderr, "error: standard input is not a terminal\n")

    def test_prompt_fails_when_only_standard_error_is_redirected(self):
        self.start(["confirm", "Is this correct?", "y"], redirect_stderr=True)
        self.assertEqual(self.result(), (1, ""))
        with open(self.out + ".err", encoding="utf-8") as f:
            self.assertEqual(f.read(), "error: standard error is not a terminal\n")

    # count-down and spinner

    def test_countdown_off_a_terminal_writes_one_line_per_second(self):
        proc = subprocess.run([DEMO, "countdown", "3"], capture_output=True, text=True,
                              timeout=TIMEOUT, env={**os.environ, "QM_FAKE_SLEEP": "1"})
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr, "Continuing in 3 seconds...\nContinuing in 2 seconds...\n"
                                      "Continuing in 1 second...\n")
        self.assertEqual(proc.stdout, "result: counted down from 3\n")

    def test_countdown_on_a_terminal_leaves_no_line(self):
        self.start(["countdown", "5"], env={"QM_FAKE_SLEEP": "1"})
        self.assertEqual(self.result(), (0, "result: counted down from 5\n"))
        self.assertNotIn("Continuing", self.screen())

    def test_spinner_shows_message_updates_and_clears(self):
        ticks = "\u280b\u2819\u2839\u2838\u283c\u2834\u2826\u2827\u2807"
        self.start(["spinner", "Waiting for sandbox to start...", "Second step"])
        screen = self.wait_screen("Waiting for sandbox to start...")
        line = next(l for l in screen.splitlines() if "Waiting" in l)
        self.assertIn(line[0], ticks)
        self.assertEqual(line[1:], " Waiting for sandbox to start...")
        # The ticker turns the frame by itself.
        wait_until(lambda: any(l.startswith(t) and "Waiting" in l and t != line[0]
                               for l in self.screen().splitlines() for t in ticks),
                   "the next frame")
        self.keys("Enter")
        screen = self.wait_screen("Second step")
        self.assertNotIn("Waiting", screen)
        self.keys("Enter")
        self.assertEqual(self.result(), (0, "result: spinner stopped\n"))
        screen = self.screen()
        self.assertNotIn("Second step", screen)
        self.assertFalse(any(t in screen for t in ticks))

    def test_spinner_draws_nothing_off_a_terminal(self):
        proc = subprocess.run([DEMO, "spinner", "Working", "More"], input="\n\n",
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (0, "result: spinner stopped\n", ""))

    def test_width_follows_the_window(self):
        self.start(["width"])
        self.assertEqual(self.result(), (0, "result: 100\n"))


@unittest.skipUnless(DEMO and os.path.exists(DEMO), "QM_TERM_DEMO not set")
class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-browser-")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.log = os.path.join(self.dir, "log")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def launcher(self, name, status):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"for a in \"$@\"; do printf '%s|%s\\n' {shlex.quote(name)} \"$a\" "
                    f">> {shlex.quote(self.log)}; done\n"
                    f"exit {status}\n")
        os.chmod(path, 0o755)

    def run_open(self, url):
        return subprocess.run([DEMO, "open", url], capture_output=True, text=True,
                              timeout=TIMEOUT, cwd=self.dir,
                              env={**os.environ, "PATH": self.bin})

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return f.read().splitlines()

    def test_url_reaches_the_launcher_as_one_argument(self):
        self.launcher("xdg-open", 0)
        url = "http://h/cli/login?user_code=a%20b&x=$(touch pwned);rm -rf `id` 'q\"|&"
        proc = self.run_open(url)
        self.assertEqual((proc.returncode, proc.stdout), (0, "result: opened\n"))
        self.assertEqual(self.logged(), [f"xdg-open|{url}"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "pwned")))

    def test_missing_launchers_are_skipped_in_order(self):
        self.launcher("gio", 0)
        self.launcher("kde-open", 0)
        proc = self.run_open("https://example.test/")
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(self.logged(), ["gio|open", "gio|https://example.test/"])

    def test_a_failing_launcher_ends_the_search(self):
        self.launcher("xdg-open", 3)
        self.launcher("gio", 0)
        proc = self.run_open("https://example.test/")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, "error: xdg-open exited with status 3\n")
        self.assertEqual(self.logged(), ["xdg-open|https://example.test/"])

    def test_no_launcher_and_option_like_urls(self):
        proc = self.run_open("https://example.test/")
        self.assertEqual(proc.stderr, "error: no program to open a web browser was found\n")
        self.launcher("xdg-open", 0)
        proc = self.run_open("--help")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(self.logged(), [])


if __name__ == "__main__":
    unittest.main()
