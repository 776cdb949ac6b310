"""The command lines of README.md and tests/fake/README.md, run as written against the fakes,
so that neither document can drift from what qm and the fakes do.

A document marks the fenced blocks meant for the fakes with an HTML comment on the line
before the fence:

    <!-- fake: server -->   one line that starts a fake (as in a terminal of its own); the
                            test starts it in the background from the checkout and stops it
                            with SIGINT at the end
    <!-- fake: client -->   lines typed in the user's terminal, in order; the blocks of one
                            document share one shell session (exports and `cd` carry over),
                            which begins in the checkout

A trailing comment on a client line says what to expect of it:

    # exits N        the exit status is N (otherwise it must be 0)
    # until Ctrl-C   the command runs until interrupted: once it has written its first line
                     it gets one SIGINT, as from Ctrl-C, and must then stop cleanly
                     (status 0, or N with `# exits N` after it)
    # interactive    the command runs on a pseudo-terminal where "exit" is typed

Where the documents name the fake's port 8900, a tunnel's local port 9000, or a fake's socket
or log under /tmp/, the test uses a free port and a private directory instead, so that runs
do not collide. `qm` is the built binary, put first on PATH as the README asks the reader to do.
"""

from __future__ import annotations

import os
import re
import shlex
import signal
import socket
import sys
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

from qmtest import _SCRUB_NAMES, _SCRUB_PREFIXES, REPO_ROOT, qm_binary

MARKER = re.compile(r"^<!-- fake: (server|client) -->$")
EXPECT = re.compile(r"(?:#\s*|, )(exits (\d+)|until Ctrl-C|interactive)\b")
DOCUMENTS = ("README.md", "tests/fake/README.md")
FAKE_PORT = "8900"
INTERRUPTER = Path(__file__).resolve().parent / "interrupt_when_ready.py"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Block:
    kind: str
    first_line: int  # 1-based line number in the document of the block's first line
    lines: list[str]


def marked_blocks(text: str) -> list[Block]:
    """The fenced blocks that follow a fake marker, in document order."""
    blocks: list[Block] = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i].strip())
        i += 1
        if not m:
            continue
        if i >= len(lines) or not lines[i].startswith("```"):
            raise AssertionError(f"line {i}: a fake marker must be followed by a fenced block")
        start = i + 1
        end = start
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        blocks.append(Block(m.group(1), start + 1, lines[start:end]))
        i = end + 1
    return blocks


@dataclass
class Command:
    line: int
    text: str
    expected: int
    mode: str  # "plain", "interrupt" or "interactive"


def client_commands(block: Block) -> list[Command]:
    """Shell commands of a client block: one per line, joined over backslash continuations
    and here-documents; comment-only and empty lines are skipped."""
    commands: list[Command] = []
    lines = block.lines
    i = 0
    while i < len(lines):
        number = block.first_line + i
        text = lines[i]
        i += 1
        if not text.strip() or text.lstrip().startswith("#"):
            continue
        while text.endswith("\\") and i < len(lines):
            text = text[:-1] + lines[i]
            i += 1
        heredoc = re.search(r"<<-?\s*'?(\w+)'?", text)
        if heredoc:
            body = []
            while i < len(lines) and lines[i].strip() != heredoc.group(1):
                body.append(lines[i])
                i += 1
            body.append(lines[i] if i < len(lines) else heredoc.group(1))
            i += 1
            text = "\n".join([text, *body])
        expected, mode = 0, "plain"
        first = text.split("\n", 1)[0]
        comment = first[len(strip_comment(first)):]
        for m in EXPECT.finditer(comment):
            if m.group(2):
                expected = int(m.group(2))
            elif m.group(1) == "until Ctrl-C":
                mode = "interrupt"
            else:
                mode = "interactive"
        commands.append(Command(number, text, expected, mode))
    return commands


def strip_comment(text: str) -> str:
    """The command without the trailing comment of its first line (quotes respected)."""
    first, sep, rest = text.partition("\n")
    for m in re.finditer(r"\s#", first):
        head = first[:m.start()]
        try:
            shlex.split(head)
        except ValueError:  # the '#' is inside quotes
            continue
        first = head.rstrip()
        break
    return first + sep + rest


def script_line(doc: str, command: Command) -> str:
    body = strip_comment(command.text)
    if command.mode == "interrupt":
        # One SIGINT, sent once the command shows it runs: `timeout` would race the load
        # of the machine, and sends its signal a second time to its own process group.
        body = f"{shlex.quote(sys.executable)} {shlex.quote(str(INTERRUPTER))} {shlex.quote(body)}"
    elif command.mode == "interactive":
        body = f"printf 'exit\\n' | script -qec {shlex.quote(body)} /dev/null"
    where = f"{doc}:{command.line}"
    return (f"{body}\n__rc=$?\nif [ \"$__rc\" != {command.expected} ]; then\n"
            f"  echo {shlex.quote(where)}\": exit status $__rc, expected {command.expected}: \""
            f"{shlex.quote(command.text.splitlines()[0])} >&2\n  exit 97\nfi\n")


class Session:
    """One reader following one document: its fakes, its shell state, its files."""

    def __init__(self, test: unittest.TestCase, doc: str):
        self.test = test
        self.doc = doc
        self.tmp = Path(tempfile.mkdtemp(prefix="qm-readme-"))
        test.addCleanup(subprocess.run, ["rm", "-rf", str(self.tmp)])
        (self.tmp / "home").mkdir()
        (self.tmp / "tmp").mkdir()
        self.state = self.tmp / "state.sh"
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(_SCRUB_PREFIXES) and k not in _SCRUB_NAMES}
        self.env.update(HOME=str(self.tmp / "home"), TMPDIR=str(self.tmp / "tmp"),
                        PATH=f"{qm_binary().parent}{os.pathsep}{os.environ.get('PATH', '')}",
                        XDG_CACHE_HOME=str(self.tmp / "home" / ".cache"),
                        XDG_CONFIG_HOME=str(self.tmp / "home" / ".config"))
        self.env.pop("BROWSER", None)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.port = FAKE_PORT
        self.listen_port = free_port()
        self.paths: dict[str, str] = {}  # a fake's file under /tmp/ -> a private one
        self.servers: list[subprocess.Popen] = []
        self.cwd = REPO_ROOT
        self.state.write_text(f"cd {shlex.quote(str(REPO_ROOT))}\n")

    def localise(self, text: str) -> str:
        text = text.replace(f"127.0.0.1:{FAKE_PORT}", f"127.0.0.1:{self.port}")
        # A tunnel's local port is fixed in the documents; another run may hold it.
        text = re.sub(r"-l 9000\b", f"-l {self.listen_port}", text)
        for path, private in self.paths.items():
            text = text.replace(path, private)
        return text

    def start_server(self, block: Block) -> None:
        lines = [l for l in block.lines if l.strip() and not l.lstrip().startswith("#")]
        self.test.assertEqual(len(lines), 1, f"{self.doc}:{block.first_line}: one fake per block")
        argv = shlex.split(strip_comment(lines[0]))
        for option in ("--socket", "--log"):
            if option in argv and argv[argv.index(option) + 1].startswith("/tmp/"):
                path = argv[argv.index(option) + 1]
                self.paths[path] = str(self.tmp / "tmp" / Path(path).name)
        argv = shlex.split(self.localise(strip_comment(lines[0])))
        if "--port" in argv:
            argv[argv.index("--port") + 1] = "0"
        proc = subprocess.Popen(argv, cwd=REPO_ROOT, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.servers.append(proc)
        self.test.addCleanup(self.stop, proc)
        if "--port" in argv:
            url = proc.stdout.readline().strip()
            self.test.assertTrue(url.startswith("http://127.0.0.1:"),
                                 f"{self.doc}:{block.first_line}: the fake printed {url!r}")
            self.port = url.rsplit(":", 1)[1]
        elif "--socket" in argv:
            socket = Path(argv[argv.index("--socket") + 1])
            deadline = time.monotonic() + 30
            while not socket.exists() and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            self.test.assertTrue(socket.exists(), f"{self.doc}:{block.first_line}: no {socket}")

    @staticmethod
    def stop(proc: subprocess.Popen) -> None:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()

    def run_client(self, block: Block) -> None:
        commands = client_commands(block)
        self.test.assertTrue(commands, f"{self.doc}:{block.first_line}: an empty client block")
        script = [f". {shlex.quote(str(self.state))}"]
        script += [self.localise(script_line(self.doc, c)) for c in commands]
        script.append(f"{{ export -p; echo cd \"$(printf '%q' \"$PWD\")\"; }} > "
                      f"{shlex.quote(str(self.state))}")
        result = subprocess.run(["bash", "--noprofile", "--norc", "-c", "\n".join(script)],
                                cwd=REPO_ROOT, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=300)
        self.test.assertEqual(result.returncode, 0,
                              f"{self.doc}:{block.first_line}:\n--- stdout\n{result.stdout}"
                              f"--- stderr\n{result.stderr}")

    def check_servers(self) -> None:
        for proc in self.servers:
            self.test.assertIsNone(proc.poll(), f"{self.doc}: a fake stopped early: {proc.args}")
            self.stop(proc)
            errors = proc.stderr.read() if proc.stderr and not proc.stderr.closed else ""
            self.test.assertNotIn("Traceback", errors, f"{self.doc}: {proc.args}")


class ReadmeTest(unittest.TestCase):
    def test_marked_command_lines_run_against_the_fakes(self):
        for doc in DOCUMENTS:
            with self.subTest(document=doc):
                blocks = marked_blocks((REPO_ROOT / doc).read_text(encoding="utf-8"))
                self.assertIn("client", [b.kind for b in blocks], f"{doc} marks no client block")
                session = Session(self, doc)
                for block in blocks:
                    if block.kind == "server":
                        session.start_server(block)
                    else:
                        session.run_client(block)
                session.check_servers()

    def test_the_block_reader(self):
        text = "\n".join([
            "<!-- fake: client -->",
            "```sh",
            "# a comment line",
            "qm a 'x # y'   # exits 2",
            "qm b \\",
            "  --flag",
            "cat > f <<'EOF'",
            "k=v",
            "EOF",
            "qm tunnel 1 # until Ctrl-C",
            "qm run # until Ctrl-C, exits 130",
            "```",
            "```sh",
            "not marked",
            "```",
        ])
        [block] = marked_blocks(text)
        got = [(c.line, strip_comment(c.text), c.expected, c.mode) for c in client_commands(block)]
        self.assertEqual(got, [
            (4, "qm a 'x # y'", 2, "plain"),
            (5, "qm b   --flag", 0, "plain"),
            (7, "cat > f <<'EOF'\nk=v\nEOF", 0, "plain"),
            (10, "qm tunnel 1", 0, "interrupt"),
            (11, "qm run", 130, "interrupt"),
        ])

    def test_the_interrupter_waits_for_the_first_line_and_keeps_the_status(self):
        # The trap runs once the SIGINT has come; before the first line nothing is sent.
        line = "trap 'echo stopped; exit 3' INT; echo ready >&2; while :; do sleep 0.1; done"
        result = subprocess.run([sys.executable, str(INTERRUPTER), line], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (3, "stopped\n", "ready\n"))


if __name__ == "__main__":
    unittest.main()
