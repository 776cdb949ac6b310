"""qm ls, run as a user would."""

from __future__ import annotations

import unittest

from apps_support import TextQmTestCase
from qmtest import DEFAULT_ORG, DEFAULT_PROJECT


class LsTest(TextQmTestCase):
    def test_table_and_console_link(self):
        self.use_pat()
        self.fake.script("GET", "/v1/namespaces/{ns}/applications", json={"applications": [
            {"name": "api", "description": "The API", "created_at": 86400000},
            {"name": "gone", "tombstoned": True},
        ]})
        result = self.qm("ls")
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn("api", result.stdout)
        self.assertIn("1970-01-02 00:00:00", result.stdout)
        self.assertNotIn("gone", result.stdout)
        self.assertIn("\n1 application\n\nView all applications: ", result.stdout)
        self.assertTrue(result.stdout.endswith(
            f"/organizations/{DEFAULT_ORG}/projects/{DEFAULT_PROJECT}/applications\n"), result.stdout)
        self.assertEqual(self.qm("app", "ls", "ls").stdout, result.stdout)

    def test_names_and_descriptions_cannot_forge_rows(self):
        self.use_pat()
        self.fake.script("GET", "/v1/namespaces/{ns}/applications", json={"applications": [
            {"name": "api\n│ forged ┆ row ┆ 1970-01-01 00:00:00 │", "description": "a\tb\r\nc",
             "created_at": 0},
            {"name": "red\x1b[31m", "description": "we\u200bb"},
        ]})
        result = self.qm("app", "ls")
        self.assertEqual(result.status, 0, result.stderr)
        table = result.stdout.split("\n\n")[0].splitlines()
        self.assertEqual(len(table), 7, result.stdout)  # top, header, rule, two rows, bottom, count
        self.assertIn("│ api\\x0a│ forged ┆ row ┆ 1970-01-01 00:00:00 │ ┆ a\\x09b\\x0d\\x0ac ", table[3])
        self.assertIn("│ red\\x1b[31m ", table[4])
        self.assertIn(" ┆ we\\u200bb ", table[4])

    # Names whose width a terminal counts otherwise than the code points suggest: wide,
    # combining and invisible characters, decomposed Hangul syllables (the extended jamo too),
    # a sign over the digits after it.
    AWKWARD_NAMES = ["web", "we\u200bb", "we\u1160b", "\u1100\u1161\u11a8",
                     "\u1100\ud7b0\ud7cb", "\ua960\u1161", "\u4e16\u754c", "e\u0301t\u00e9",
                     "\u0600\u0661"]

    def script_awkward_names(self) -> int:
        """Scripts the list; the number of lines of its table."""
        self.use_pat()
        self.fake.script("GET", "/v1/namespaces/{ns}/applications", json={"applications": [
            {"name": name, "description": name, "created_at": 0} for name in self.AWKWARD_NAMES]})
        return 4 + len(self.AWKWARD_NAMES)

    def test_columns_line_up_in_a_terminal(self):
        # Checked in a real terminal (tmux): every line of the table ends in the same column.
        lines = self.script_awkward_names()
        session = self.qm_tmux("app", "ls", width=120, height=40)
        self.assertEqual(session.wait_exit(), 0)
        self.assertEqual(len(set(self.line_ends(session, lines))), 1, session.capture())

    def test_columns_line_up_in_a_file(self):
        # The table written to a file (or a pipe) is measured as it is written there.
        lines = self.script_awkward_names()
        listing = self.tmp / "apps.txt"
        listing.write_bytes(self.run_qm("app", "ls").stdout)
        session = self.tmux(["cat", str(listing)], width=120, height=40)
        self.assertEqual(session.wait_exit(), 0)
        self.assertEqual(len(set(self.line_ends(session, lines))), 1, session.capture())

    def test_characters_without_a_width_cannot_pass_for_nothing(self):
        # Noncharacters (U+FFFE, U+FDD0, U+3FFFE) have no width in the C library (wcwidth -1),
        # and a terminal that takes its widths from it (tmux) shows nothing for them: written
        # as they are, "we\ufffeb" would read "web", and its row would end short.
        self.use_pat()
        names = ["web", "we\ufffeb", "we\ufdd0b", "we\U0003fffeb"]
        self.fake.script("GET", "/v1/namespaces/{ns}/applications", json={"applications": [
            {"name": name, "description": "", "created_at": 0} for name in names]})
        session = self.qm_tmux("app", "ls", width=120, height=40)
        self.assertEqual(session.wait_exit(), 0)
        shown = [line.split("\u2506")[0] for line in session.capture().splitlines()
                 if line.startswith("\u2502 we")]
        self.assertEqual(len(set(shown)), len(names), session.capture())
        self.assertEqual(len(set(self.line_ends(session, 4 + len(names)))), 1, session.capture())

    @staticmethod
    def line_ends(session, count: int) -> list[int]:
        """The column where each of the pane's first `count` lines ends, as tmux lays it out."""
        session._tmux("copy-mode", "-t", session.target)
        session._tmux("send-keys", "-t", session.target, "-X", "history-top")
        ends = []
        for _ in range(count):
            session._tmux("send-keys", "-t", session.target, "-X", "end-of-line")
            ends.append(int(session._tmux("display-message", "-p", "-t", session.target,
                                          "#{copy_cursor_x}")))
            session._tmux("send-keys", "-t", session.target, "-X", "cursor-down")
        session._tmux("send-keys", "-t", session.target, "-X", "cancel")
        return ends

    def test_refused_reply(self):
        self.use_pat()
        self.fake.script("GET", "/v1/namespaces/{ns}/applications", status=404, body="nope")
        result = self.qm("ls")
        self.assertEqual((result.status, result.stdout, result.stderr),
                         (1, "", "Error: Failed to fetch applications: HTTP 404 Not Found\n"))


if __name__ == "__main__":
    unittest.main()
