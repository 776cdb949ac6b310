"""`qm sbx ssh` and `qm sbx pty` in a real terminal (tmux) against the fake's PTY sessions,
which run a shell of this machine under a pseudo-terminal."""

import json
import os
import re
import shlex
import signal
import stat
import time
import unittest

from qmtest import (DEFAULT_ORG, DEFAULT_PROJECT, STTY_WRAP, QmTestCase, json_reply,
                    planted_entries, wait_until)

def modes(path) -> str:
    """`stty -a` without the window size, which a resize changes on purpose."""
    return re.sub(r"rows \d+; columns \d+; ", "", path.read_text())


def child_commands(pid: int) -> list[str]:
    """Names of the running children of a process."""
    names = []
    for stat_file in os.listdir("/proc"):
        if not stat_file.isdigit():
            continue
        try:
            with open(f"/proc/{stat_file}/stat") as f:
                text = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces, so split after the last ")".
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            names.append(comm)
    return names


class PtyTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")
        self.dir = self.tmp / "pane"
        self.dir.mkdir()

    def ssh(self, *extra: str, width: int = 100, height: int = 30):
        argv = ["sh", "-c", STTY_WRAP, "sh", *self.qm_argv("sbx", "ssh", "web", "--shell", "/bin/sh", *extra)]
        pane = self.tmux(argv, env={"D": str(self.dir), "PS1": "$ "}, width=width, height=height)
        pane.wait_for("$ ")
        return pane

    def session(self):
        sessions = list(self.fake.pty.sessions.values())
        self.assertEqual(len(sessions), 1)
        return sessions[0]

    def finish(self, pane, status: int) -> None:
        self.assertEqual(pane.wait_exit(), status)
        wait_until(lambda: (self.dir / "after").exists(), "stty after")
        self.assertEqual(modes(self.dir / "before"), modes(self.dir / "after"),
                         "terminal modes not restored")

    def test_shell_command_resize_and_exit_status(self):
        pane = self.ssh()
        s = self.session()
        self.assertEqual(s.frames[0], b"\x02", "the ready frame comes first")
        body = self.fake.last("POST", "/api/v1/pty").json()
        self.assertEqual(body["command"], "/bin/sh")
        self.assertEqual((body["cols"], body["rows"]), (100, 30))
        self.assertEqual(body["env"]["COLORTERM"], "truecolor")
        self.assertNotIn("args", body)
        pane.send_text("echo hi-$((40+2))\r")
        pane.wait_for("hi-42")
        # The terminal is shared with the user's shell: qm never makes it non-blocking.
        pid = int((self.dir / "pid").read_text())
        for fd in (0, 1, 2):
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                text = f.read()
            value = int(re.search(r"^flags:\s+(\d+)", text, re.M).group(1), 8)
            self.assertFalse(value & os.O_NONBLOCK, f"descriptor {fd} is non-blocking")
        pane._tmux("resize-window", "-t", pane.target, "-x", "90", "-y", "20")
        wait_until(lambda: (90, 20) in s.resizes, "resize to reach the peer")
        pane.send_text("stty size\r")
        pane.wait_for("20 90")
        pane.send_text("exit 3\r")
        self.finish(pane, 3)

    def test_ctrl_c_goes_to_the_remote_program(self):
        pane = self.ssh()
        s = self.session()
        pane.send_text("sleep 30; echo after-sl''eep\r")
        wait_until(lambda: "sleep" in child_commands(s.proc.pid), "the remote sleep to start")
        pane.send_keys("C-c")
        # The remote shell's own terminal turns the byte into SIGINT for its foreground job.
        wait_until(lambda: "sleep" not in child_commands(s.proc.pid), "the remote sleep to end")
        pane.send_text("echo still-he''re\r")
        screen = pane.wait_for(re.compile(r"^still-here$", re.M))
        self.assertNotRegex(screen, re.compile(r"^after-sleep$", re.M))
        self.assertIn(b"\x00\x03", s.frames)
        pane.send_text("exit\r")
        self.finish(pane, 0)

    def test_sigint_from_outside_ends_with_130(self):
        pane = self.ssh()
        pid = int(wait_until(lambda: (self.dir / "pid").read_text().strip(), "pid"))
        os.kill(pid, signal.SIGINT)
        self.finish(pane, 130)

    def test_sigterm_and_sighup_end_the_session(self):
        for signo in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signo.name):
                for f in self.dir.iterdir():
                    f.unlink()
                self.fake.pty.sessions.clear()
                pane = self.ssh()
                pid = int(wait_until(lambda: (self.dir / "pid").read_text().strip(), "pid"))
                os.kill(pid, signo)
                self.finish(pane, 0)
                pane.close()

    def test_peer_dropping_the_connection(self):
        pane = self.ssh()
        self.fake.pty.drop(self.session().session_id)
        self.finish(pane, 0)

    def test_requires_a_terminal(self):
        for args, name in ((["ssh", "web"], "ssh"), (["pty", "attach", "web", "pty-9", "--token", "t"], "pty attach")):
            with self.subTest(name=name):
                result = self.run_qm("sbx", *args)
                self.assertQm(result, 1, stdout="", stderr=f"Error: {name} requires an interactive terminal\n")
        self.assertEqual(self.fake.requests_to("POST", "/api/v1/pty"), [])

    def cache_dir(self):
        return self.home / ".quillmarsh" / "cache" / "pty_tokens"

    def test_ls_masks_tokens_json_keeps_them_and_the_cache_is_private(self):
        long_token = "T" * 40
        self.fake.pty.add("box1", command="bash", token=long_token, session_id="s-long")
        self.fake.pty.add("box1", command="sh", token="tok-5", session_id="s-short")
        self.fake.pty.list_tokens = True
        result = self.run_qm("sbx", "pty", "ls", "web")
        self.assertEqual(result.status, 0, result.err)
        self.assertIn("TTTTTTTTTT****", result.out)
        self.assertNotIn(long_token, result.out)
        self.assertRegex(result.out, r"s-short .* \*\*\*\* ")
        self.assertNotIn("tok-5", result.out)
        result = self.run_qm("sbx", "pty", "ls", "web", "--json")
        listed = json.loads(result.out)
        self.assertEqual([e["token"] for e in listed], [long_token, "tok-5"])
        self.assertEqual(sorted(listed[0]), ["clients", "command", "created", "session_id", "status", "token"])
        # Tokens were cached: 0700 directories, 0600 entries.
        d = self.cache_dir()
        self.assertEqual(stat.S_IMODE(d.stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(d.parent.stat().st_mode), 0o700)
        entries = sorted(d.iterdir())
        self.assertEqual(len(entries), 2)
        for e in entries:
            self.assertEqual(stat.S_IMODE(e.stat().st_mode), 0o600)
        # A later listing without tokens shows the cached ones.
        self.fake.pty.list_tokens = False
        listed = json.loads(self.run_qm("sbx", "pty", "ls", "web", "--json").out)
        self.assertEqual([e["token"] for e in listed], [long_token, "tok-5"])

    def test_attach_with_and_without_token_and_rm(self):
        self.fake.pty.mode = "echo"
        s = self.fake.pty.add("box1", session_id="s1")
        # Without --token and nothing cached: a clear failure before any connection.
        result = self.run_qm("sbx", "pty", "attach", "web", "s1")
        self.assertEqual(result.status, 1)
        self.assertIn("--token", result.err)
        self.assertEqual(self.fake.requests_to("GET", "/api/v1/pty/s1/ws"), [])

        pane = self.tmux(["sh", "-c", STTY_WRAP, "sh", *self.qm_argv("sbx", "pty", "attach", "web", "s1",
                                                                "--token", s.token)],
                         env={"D": str(self.dir)})
        wait_until(lambda: s.frames, "ready frame")
        pane.send_text("abc")
        pane.wait_for("abc")
        self.fake.pty.end_session("s1", 7)
        self.finish(pane, 7)

        # The token is cached now: attach works without --token.
        s.status = "running"
        for f in self.dir.iterdir():
            f.unlink()
        pane = self.tmux(["sh", "-c", STTY_WRAP, "sh", *self.qm_argv("sbx", "pty", "attach", "web", "s1")],
                         env={"D": str(self.dir)})
        wait_until(lambda: s.clients, "attached")
        self.fake.pty.end_session("s1", 0)
        self.finish(pane, 0)
        self.assertEqual(len(list(self.cache_dir().iterdir())), 1)

        result = self.run_qm("sbx", "pty", "rm", "web", "s1")
        self.assertQm(result, 0, stdout="Removed PTY session s1 from sandbox web.\n", stderr="")
        self.assertEqual(list(self.cache_dir().iterdir()), [])
        result = self.run_qm("sbx", "pty", "rm", "web", "s1")
        self.assertEqual(result.status, 1)
        self.assertIn("failed to remove PTY session s1 (HTTP 404 Not Found)", result.err)

    def test_session_ids_are_one_path_segment(self):
        self.fake.pty.add("box1", session_id="a/b c")
        result = self.run_qm("sbx", "pty", "rm", "web", "a/b c")
        self.assertQm(result, 0, stdout="Removed PTY session a/b c from sandbox web.\n", stderr="")
        self.assertEqual([r.path for r in self.fake.requests_to("DELETE")], ["/api/v1/pty/a%2Fb%20c"])
        # A climbing id stays inside the PTY endpoint instead of killing process "web".
        self.assertEqual(self.run_qm("sbx", "pty", "rm", "web", "../processes/web").status, 1)
        self.assertEqual([r.path for r in self.fake.requests_to("DELETE")][1:],
                         ["/api/v1/pty/..%2Fprocesses%2Fweb"])
        self.fake.clear_requests()
        for bad in ["", ".", ".."]:
            for argv in (["rm", "web", "s1", bad], ["attach", "web", bad, "--token", "t"]):
                self.assertQm(self.run_qm("sbx", "pty", *argv), 1, stdout="",
                              stderr=f'Error: invalid PTY session ID: "{bad}"\n')
        self.assertEqual(self.fake.requests, [])



class PtyTokenCacheTest(QmTestCase):
    """The local store of PTY tokens: bounded in size, and serving only the user's own entries."""

    KEPT = 512

    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")
        self.cache = self.home / ".quillmarsh" / "cache" / "pty_tokens"

    def listing(self, sessions, tokens: bool):
        self.fake.script("GET", "/api/v1/pty", json_reply(
            [{"session_id": s, **({"token": f"tok-{s}"} if tokens else {})} for s in sessions]))
        result = self.run_qm("sbx", "pty", "ls", "web", "--json", timeout=120)
        self.assertEqual(result.status, 0, result.err)
        return {e["session_id"]: e["token"] for e in json.loads(result.out)}

    def test_a_long_listing_keeps_a_bounded_number_of_the_newest_tokens(self):
        old = [f"old-{n}" for n in range(3)]
        self.listing(old, tokens=True)
        self.assertEqual(len(list(self.cache.iterdir())), 3)
        day_ago = time.time() - 24 * 3600
        for entry in self.cache.iterdir():
            os.utime(entry, (day_ago, day_ago))

        # Only the first tokens of a listing are written, and the oldest entries make room.
        new = [f"s-{n}" for n in range(2000)]
        self.assertEqual(len(self.listing(new, tokens=True)), 2000)
        self.assertEqual(len(list(self.cache.iterdir())), self.KEPT)
        known = self.listing(old + new, tokens=False)
        self.assertEqual([s for s in old + new if known[s] is not None], new[:self.KEPT])
        self.assertEqual(known["s-0"], "tok-s-0")

        # One more token removes the one written longest ago.
        for n, entry in enumerate(sorted(self.cache.iterdir())):
            os.utime(entry, (day_ago + n, day_ago + n))
        oldest = sorted(self.cache.iterdir())[0]
        self.listing(["s-extra"], tokens=True)
        entries = list(self.cache.iterdir())
        self.assertEqual(len(entries), self.KEPT)
        self.assertNotIn(oldest, entries)

    def test_only_own_entries_are_served(self):
        # Whoever can write the cache folder cannot answer for it: a planted entry is no token,
        # and a FIFO or a device there is neither waited on nor read.
        self.listing(["s1"], tokens=True)
        [entry] = list(self.cache.iterdir())
        os.chmod(self.cache, 0o777)
        ours = self.tmp / "ours.txt"
        ours.write_text("a file of the user's own")

        for what, plant in planted_entries(entry, ours, b"planted-token"):
            with self.subTest(what):
                plant()
                self.assertEqual(self.listing(["s1"], tokens=False), {"s1": None})


if __name__ == "__main__":
    unittest.main()
