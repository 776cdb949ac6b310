"""A signal that ends qm while a prompt holds the terminal leaves the terminal as it was,
and qm ends with 128 + the signal; SIGQUIT leaves no core file, even where core files are
allowed and written to the current folder."""

import os
import signal
import unittest

from qmtest import STTY_WRAP, QmTestCase, wait_until

class PromptSignalTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat(organization=None, project=None)
        self.fake.auth.add_organization("org-2", "Second", [])

    def start(self, directory, *args):
        directory.mkdir()
        return self.tmux(["sh", "-c", "ulimit -c unlimited; " + STTY_WRAP, "sh",
                          *self.qm_argv("init", *args)], env={"D": str(directory)})

    def test_signal_at_each_prompt(self):
        prompts = {
            "confirm": ((), "Is this correct?", []),
            "input": ((), "Enter project root directory", ["n"]),
            "select": (("-y",), "Select an organization", []),
        }
        for prompt, (args, question, keys) in prompts.items():
            for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
                with self.subTest(prompt=prompt, signal=signo.name):
                    d = self.tmp / f"{prompt}-{signo.name}"
                    pane = self.start(d, *args)
                    if keys:
                        pane.wait_for("Is this correct?")
                        pane.send_keys(*keys)
                    pane.wait_for(question)
                    # The prompt is drawn after raw mode is on; echo is off by now.
                    pid = int(wait_until(lambda: (d / "pid").read_text().strip(), "pid"))
                    os.kill(pid, signo)
                    self.assertEqual(pane.wait_exit(), 128 + signo)
                    self.assertEqual((d / "before").read_text(), (d / "after").read_text(),
                                     "terminal modes not restored")
                    self.assertEqual([n for n in os.listdir(self.work) if n.startswith("core")], [])
                    pane.close()


if __name__ == "__main__":
    unittest.main()
