"""qm deploy with a stand-in deploy program, run as a user would."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import unittest
from pathlib import Path

from apps_support import FAKE_BIN, TextQmTestCase, allow_core_files, children_of, ended, kill_if_running
from qmtest import DEFAULT_ORG, DEFAULT_PROJECT, DEFAULT_TOKEN, wait_until


class DeployTest(TextQmTestCase):
    def deploy_env(self, output: bytes, **extra: str) -> dict[str, str]:
        out = self.work / "deploy-output"
        out.write_bytes(output)
        return {"PATH": f"{FAKE_BIN}{os.pathsep}{os.environ['PATH']}", "FAKE_DEPLOY_OUTPUT": str(out),
                "FAKE_DEPLOY_RECORD": str(self.work / "record.json"), **extra}

    def test_events_environment_and_arguments(self):
        self.use_pat()
        output = (b'{"type":"status","message":"Packaging"}\n'
                  b"plain line\n"
                  b'{"type":"build_start","image":"api"}\r\n'
                  b'{"type":"missing_secrets","names":["A",1,"B"]}\n'
                  b'{"type":"deployed","application":"app","curl_command":""}\n'
                  b'{"type":"done"}')
        result = self.qm("deploy", "app.py", "--build-env", "A=B", env=self.deploy_env(output))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         "⚙️  Packaging\nplain line\n📦 Building `api` image...\n"
                         "⚠️  Your Quillmarsh project has missing secrets: A, B. Application invocations may "
                         "fail until these secrets are set.\n"
                         "🚀 Application `app` deployed successfully\n\n💡 To invoke it, you can use the "
                         "following cURL command:\n\n\n"
                         "\n📚 Visit our documentation if you need more information about invoking "
                         "applications: \n\n")
        record = json.loads((self.work / "record.json").read_text())
        self.assertEqual(record["argv"], ["app.py", "--build-env", "A=B"])
        env = record["env"]
        self.assertEqual(env["QUILLMARSH_PAT"], DEFAULT_TOKEN)
        self.assertEqual(env["QUILLMARSH_ORGANIZATION_ID"], DEFAULT_ORG)
        self.assertEqual(env["QUILLMARSH_PROJECT_ID"], DEFAULT_PROJECT)
        self.assertTrue(env["QUILLMARSH_API_URL"].startswith(self.fake.url))
        self.assertIn("DOVECRAG_NAMESPACE", env)
        self.assertNotIn("QUILLMARSH_DEBUG", env)

    def test_exit_status_bad_bytes_and_onprem(self):
        result = self.qm("app", "deploy", env=self.deploy_env(b"", FAKE_DEPLOY_EXIT="3",
                                                                   QUILLMARSH_ONPREM="Yes"))
        self.assertEqual((result.status, result.stderr), (3, ""))
        record = json.loads((self.work / "record.json").read_text())
        self.assertNotIn("QUILLMARSH_PAT", record["env"])
        self.assertNotIn("QUILLMARSH_API_KEY", record["env"])

        self.use_pat()
        bad = self.qm("deploy", env=self.deploy_env(b"ok line\n\xff\xfe\n"))
        self.assertEqual(bad.status, 1)
        self.assertEqual(bad.stderr, "ok line\nError: IO error: stream did not contain valid UTF-8\n")

    def test_api_host_is_left_to_the_program(self):
        # Unlike the groups' guards, deploy's own guard never refused an API host that is no
        # valid name: the project guard passes and the program gets the URL.
        api_url = "http://api.a\u200db.test"
        self.write_credentials(api_url=api_url, organization="o", project="p")
        result = self.qm("deploy", env=self.deploy_env(b"", QUILLMARSH_API_URL=api_url + "/"))
        self.assertEqual((result.status, result.stderr), (0, ""))
        record = json.loads((self.work / "record.json").read_text())
        self.assertEqual((record["env"]["QUILLMARSH_API_URL"], record["env"]["QUILLMARSH_PROJECT_ID"]),
                         (api_url, "p"))
        self.assertEqual(self.fake.requests, [])

    def test_ending_signals_stop_the_program(self):
        """A signal that ends qm ends the deploy program first: SIGTERM, SIGHUP and SIGQUIT are
        passed on and waited for (qm then ends as the signal does), Ctrl-C kills it (exit 1)."""
        self.use_pat()
        record = self.work / "record.json"
        for sig, status in [(signal.SIGINT, 1), (signal.SIGTERM, 143), (signal.SIGHUP, 129),
                            (signal.SIGQUIT, 131)]:
            with self.subTest(signal=sig.name):
                record.unlink(missing_ok=True)
                proc = subprocess.Popen(self.qm_argv("deploy"), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=self.env(self.deploy_env(b"", FAKE_DEPLOY_SLEEP="100")),
                                        cwd=str(self.work))
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                # The program has started once it has written its record.
                wait_until(lambda: record.exists() and record.read_text().endswith("}"),
                           "the deploy program", timeout=30)
                child = wait_until(lambda: children_of(proc.pid), "the child")[0]
                self.addCleanup(kill_if_running, child)
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (status, b""))
                self.assertFalse(Path(f"/proc/{child}").exists(), "the deploy program is left")

    def start_deploy(self, record: Path, **extra: str) -> subprocess.Popen:
        """qm deploy with the stand-in, once the program has started (written its record)."""
        record.unlink(missing_ok=True)
        proc = subprocess.Popen(self.qm_argv("deploy"), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(self.deploy_env(b"", FAKE_DEPLOY_SLEEP="100", **extra)),
                                cwd=str(self.work), preexec_fn=allow_core_files)
        self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
        wait_until(lambda: record.exists() and record.read_text().endswith("}"),
                   "the deploy program", timeout=30)
        return proc

    def test_signals_once_the_program_closed_its_output(self):
        """A program that closed its output may still run: qm waits for it, and an ending signal
        then stops it (SIGTERM) and ends qm with 128 + its number, SIGINT included."""
        self.use_pat()
        record = self.work / "record.json"
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                proc = self.start_deploy(record, FAKE_DEPLOY_CLOSE_OUTPUT="1")
                child = wait_until(lambda: children_of(proc.pid), "the child")[0]
                self.addCleanup(kill_if_running, child)
                # qm has read the end of the output once it waits for the program.
                wait_until(lambda: Path(f"/proc/{proc.pid}/wchan").read_text() == "do_wait",
                           "qm's wait for the program")
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, err), (128 + sig, b""))
                self.assertTrue(ended(child), "the deploy program is left")

    def test_quit_leaves_no_core_file(self):
        """SIGQUIT reaches the program as SIGTERM: with core files allowed, neither qm nor the
        program leaves one."""
        self.use_pat()
        record = self.work / "record.json"
        proc = self.start_deploy(record)
        proc.send_signal(signal.SIGQUIT)
        _, err = proc.communicate(timeout=30)
        self.assertEqual((proc.returncode, err), (131, b""))
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith("core")], [])

    def test_the_program_shares_the_terminal(self):
        """The program stays in qm's process group, in the terminal's foreground: it may ask on
        the terminal, and what it runs in the foreground gets the terminal's Ctrl-C itself."""
        self.use_pat()
        bin_dir = self.tmp / "deploy-bin"
        bin_dir.mkdir()
        program = bin_dir / "quillmarsh-deploy"
        program.write_text("""#!/bin/sh
printf 'Deploy? ' >&2
read answer
echo "$answer" > "$ANSWER"
[ "$answer" = yes ] && exit 0
sh -c 'trap "echo INT > \\"\\$GOT\\"; exit 0" INT; : > "$READY"; while :; do sleep 1; done'
""")
        program.chmod(0o755)
        answer, ready, got = self.tmp / "answer", self.tmp / "ready", self.tmp / "got"
        env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "ANSWER": str(answer),
               "READY": str(ready), "GOT": str(got)}
        pane = self.qm_tmux("deploy", env=env)
        pane.wait_for("Deploy? ")
        pane.send_text("yes")
        pane.send_keys("Enter")
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(answer.read_text(), "yes\n")
        pane = self.qm_tmux("deploy", env=env)
        pane.wait_for("Deploy? ")
        pane.send_text("no")
        pane.send_keys("Enter")
        wait_until(ready.exists, "the program's own program")
        pane.send_keys("C-c")
        # The program too ends at the Ctrl-C, and its output with it: qm may see that end
        # before the signal, and then ends as the signal does (130), rather than as cancelled.
        self.assertIn(pane.wait_exit(), (1, 130))
        wait_until(got.exists, "the program's own program to take the Ctrl-C")

    def test_missing_program(self):
        self.use_pat()
        result = self.qm("deploy", env={"PATH": str(self.work)})
        self.assertEqual((result.status, result.stderr),
                         (1, "Error: 'quillmarsh-deploy' not found on PATH. Install the Python quillmarsh "
                             "package: pip install quillmarsh\n"))


if __name__ == "__main__":
    unittest.main()
