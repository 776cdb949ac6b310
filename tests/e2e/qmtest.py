"""End-to-end test harness: run the built qm as a user would, against the fake platform.

Each test of a `QmTestCase` gets:
- self.fake: a FakePlatform of its own (tests/fake/platform.py), started on a free
  port and stopped afterwards; its handler faults fail the test;
- self.home: a private HOME (temporary directory), and self.work, a working
  directory beside it (not inside HOME);
- an environment in which QUILLMARSH_API_URL, QUILLMARSH_CLOUD_URL and
  QUILLMARSH_SANDBOX_PROXY_URL point at the fake, every other QUILLMARSH_*,
  DOVECRAG_*, QM_* and proxy variable of the caller is removed, and QM_FAKE_SLEEP=1.

Whatever the tests start, they start with a HOME that is not the runner's: importing this
module gives the test process a HOME of its own (removed at its end) and drops the runner's
XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME and XDG_STATE_HOME. What qm would write in the
runner's homes (HOME and the user database's, below .config/quillmarsh and .cache/quillmarsh, and
below the runner's XDG folders) is checked after each test of a QmTestCase, which fails if
anything there changed, and once more as the process ends, which then exits with status 1.

Helpers: run_qm / run_program (-> QmResult(status, stdout, stderr)), assertQm,
start_traced / run_traced (qm under strace),
qm_tmux / tmux (-> TmuxSession: send_keys, send_text, capture, wait_for,
wait_exit), write_credentials / use_pat / read_credentials,
write_global_settings, write_project_settings, read_toml, fake_browser.

Clock: the tests run the test build of qm (build/test-build/qm), whose clock
reads QM_FAKE_SLEEP; the shipped build/qm ignores it. With QM_FAKE_SLEEP=1 in its
environment, that qm's sleeper returns at once
instead of sleeping (the login's one-second ticks, the sandbox waits' one-second
polls), and its clock moves forward by the time it would have slept, so deadlines
still expire after the right number of polls. Tests therefore never wait for real
seconds. Unset it (env={"QM_FAKE_SLEEP": None}) to see real timing.

The binary is $QM_BIN, else build/test-build/qm under $QM_SOURCE_DIR, else
build/test-build/qm under the repository root.

    class WhoamiTest(QmTestCase):
        def test_api_key(self):
            self.fake.auth.add_api_key("k1", organization_id="org-1", project_id="proj-1")
            status, out, err = self.run_qm("whoami", env={"QUILLMARSH_API_KEY": "k1"})
            self.assertEqual(status, 0)
            self.assertEqual(self.fake.last("POST", "/platform/v1/keys/introspect").bearer, "k1")
"""

from __future__ import annotations

import atexit
import json
import os
import pty
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import unittest
from pathlib import Path
from typing import Any, Mapping, NamedTuple

# The tests that interrupt qm expect it to start with the signals at their defaults, as from an
# interactive shell. A suite started as a background job of a script or under nohup inherits
# them ignored, and so would every qm it starts: put them back for the children.
for _sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT):
    signal.signal(_sig, signal.SIG_DFL)
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _user_database_home() -> str | None:
    try:
        return pwd.getpwuid(os.getuid()).pw_dir
    except KeyError:
        return None


# The homes of whoever runs the tests: HOME, and the user database's, which qm takes where HOME is
# unset or empty. What qm writes below them (its settings and credentials, its caches, and the
# same under the runner's XDG folders) must be as it was when the tests began.
_RUNNER_HOMES = {h for h in (os.environ.get("HOME"), _user_database_home()) if h}
_RUNNER_QM_FOLDERS = sorted(
    {Path(home) / sub / "quillmarsh" for home in _RUNNER_HOMES for sub in (".config", ".cache")}
    | {Path(os.environ[v]) / "quillmarsh" for v in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME")
       if os.path.isabs(os.environ.get(v, ""))})


def _runner_qm_state() -> dict[str, tuple[int, ...]]:
    """What stands below the runner's qm folders: a folder by its mode, anything else by its mode,
    size and time of change. A folder's own time is left out: a file made and removed meanwhile
    (by whatever else the runner does) leaves nothing behind."""
    state = {}
    for top in _RUNNER_QM_FOLDERS:
        for folder, _, files in os.walk(top):
            for path in (folder, *(os.path.join(folder, f) for f in files)):
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                state[path] = ((st.st_mode,) if path == folder
                               else (st.st_mode, st.st_size, st.st_mtime_ns))
    return state


_RUNNER_STATE_AT_START = _runner_qm_state()


def runner_home_changes(since: Mapping[str, tuple[int, ...]]) -> list[str]:
    """The paths below the runner's qm folders made, changed or removed since `since`."""
    now = _runner_qm_state()
    return sorted(p for p in now.keys() | since.keys() if now.get(p) != since.get(p))


# Whatever a test starts, with qm's environment or the test process's own, gets a home that is
# not the runner's: the process's HOME is a folder of its own, and the runner's XDG folders are
# not named (the programs take theirs below that HOME). QmTestCase gives each test a HOME of its
# own besides.
_PROCESS_HOME = tempfile.mkdtemp(prefix="qm-e2e-home-")
os.environ["HOME"] = _PROCESS_HOME
for _xdg in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
    os.environ.pop(_xdg, None)
_PROCESS = os.getpid()


def _fail_if_the_runner_home_was_written() -> None:
    # Last of all, for what no test's own check saw (a test of another kind, a module's set-up):
    # the process fails, whatever its tests said.
    if os.getpid() != _PROCESS:
        return
    changed = runner_home_changes(_RUNNER_STATE_AT_START)
    if changed:
        sys.stderr.write("qmtest: the tests wrote in the runner's home:\n  "
                         + "\n  ".join(changed) + "\n")
        sys.stderr.flush()
        os._exit(1)


# atexit runs the latest first: the process's HOME goes before the last check.
atexit.register(_fail_if_the_runner_home_was_written)
atexit.register(shutil.rmtree, _PROCESS_HOME, True)


def read_terminal_to_end(master: int) -> bytes:
    """All that a pseudo-terminal's other side writes, until the last writer has gone."""
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the last writer has gone
            break
        if not chunk:
            break
        out += chunk
    return out


TESTS_DIR = Path(__file__).resolve().parent.parent
REPO_ROOT = TESTS_DIR.parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from fake import sse  # noqa: E402  (re-exported for tests)
from fake.platform import FakePlatform  # noqa: E402
from fake.server import MALFORMED_JSON, PASS, Reply, Request, json_reply, text_reply  # noqa: E402

__all__ = [
    "QmTestCase", "QmResult", "TmuxSession", "FakePlatform", "Reply", "Request", "PASS",
    "MALFORMED_JSON", "json_reply", "text_reply", "sse", "qm_binary", "toml_dumps",
    "DEFAULT_TOKEN", "DEFAULT_ORG", "DEFAULT_PROJECT",
]

DEFAULT_TOKEN = "pat-test-0123456789abcdef"
DEFAULT_ORG = "org-1"
DEFAULT_PROJECT = "proj-1"

_SCRUB_PREFIXES = ("QUILLMARSH_", "DOVECRAG_", "QM_")
_SCRUB_NAMES = {
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "http_proxy", "https_proxy", "all_proxy", "no_proxy", "TMUX", "TMUX_PANE",
}


def qm_binary() -> Path:
    explicit = os.environ.get("QM_BIN")
    if explicit:
        return Path(explicit)
    root = Path(os.environ.get("QM_SOURCE_DIR") or REPO_ROOT)
    return root / "build" / "test-build" / "qm"


def feed_fifo(path, data: bytes, timeout: float = 30) -> threading.Thread:
    """Starts a writer of `data` into the FIFO at `path` that comes once a reader has opened
    it (a non-blocking open fails until then), so that it never outlives a reader that gave up."""
    def write():
        deadline = time.monotonic() + timeout
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                if time.monotonic() > deadline:
                    return
                time.sleep(0.02)
        os.set_blocking(fd, True)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
    writer = threading.Thread(target=write)
    writer.start()
    return writer


def deep_folders(top, levels: int, name: str, files: Mapping[str, bytes | str]) -> str:
    """Makes `levels` folders named `name` below `top`, each inside the last, and `files` in
    the deepest (a text is a symbolic link's); returns the deepest folder's path below `top`.
    Made through descriptors: the path is longer than the system takes in one call."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir(name, dir_fd=fd)
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
        for file, data in files.items():
            if isinstance(data, str):
                os.symlink(data, file, dir_fd=fd)
                continue
            out = os.open(file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
            os.write(out, data)
            os.close(out)
    finally:
        os.close(fd)
    return "/".join([name] * levels)


class QmResult(NamedTuple):
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self) -> str:
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self) -> str:
        return self.stderr.decode("utf-8", "replace")


def _toml_key(key: str) -> str:
    return key if re.fullmatch(r"[A-Za-z0-9_-]+", key) else json.dumps(key)


def _toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(value)  # JSON string escapes are valid TOML basic-string escapes
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise TypeError(f"cannot write {type(value).__name__} as TOML")


def toml_dumps(doc: Mapping[str, Any]) -> str:
    """A small TOML writer for test fixtures: scalars, lists and nested tables."""
    lines: list[str] = []

    def table(prefix: list[str], mapping: Mapping[str, Any]) -> None:
        scalars = [(k, v) for k, v in mapping.items() if not isinstance(v, Mapping)]
        tables = [(k, v) for k, v in mapping.items() if isinstance(v, Mapping)]
        if prefix and (scalars or not tables):
            lines.append("[" + ".".join(_toml_key(p) for p in prefix) + "]")
        for k, v in scalars:
            lines.append(f"{_toml_key(k)} = {_toml_value(v)}")
        if scalars:
            lines.append("")
        for k, v in tables:
            table(prefix + [k], v)

    table([], doc)
    return "\n".join(lines).rstrip("\n") + "\n"


def _write_private(path: Path, data: str | bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    raw = data.encode() if isinstance(data, str) else data
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(raw)
    os.chmod(path, 0o600)
    return path


# Runs qm in a tmux pane and keeps the terminal settings before and after, whatever qm
# does: "$D/before", "$D/after", the shell's pid in "$D/pid" and the status in "$D/status".
STTY_WRAP = ('stty -a > "$D/before"; sh -c \'echo $$ > "$D/pid"; exec "$@"\' sh "$@"; s=$?; '
             'stty -a > "$D/after"; echo "$s" > "$D/status"; exit $s')


def make_test_ca(d: Path) -> tuple[Path, Path, Path]:
    """A throw-away CA in the new folder d and a certificate it signed for localhost:
    (CA certificate, leaf certificate, leaf key)."""
    d.mkdir()

    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=qm test CA",
            "-days", "2")
    openssl("req", *ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "ext.cnf")
    return d / "ca.pem", d / "leaf.pem", d / "leaf.key"


def planted_entries(entry: Path, ours: Path, theirs: bytes) -> list[tuple[str, Any]]:
    """What may stand at a cache entry in a folder that others can write to, as (what, plant)
    pairs: each plant removes what stands at `entry` and puts its own there. Another user's
    file (holding `theirs`) is among them when the tests run as root."""

    def clear():
        if entry.is_dir() and not entry.is_symlink():
            entry.rmdir()
        elif entry.exists() or entry.is_symlink():
            entry.unlink()

    def another_users():
        entry.write_bytes(theirs)
        os.chown(entry, 65534, 65534)

    cases = [("a link to a file of the user's", lambda: entry.symlink_to(ours)),
             ("a link to /dev/zero", lambda: entry.symlink_to("/dev/zero")),
             ("a FIFO", lambda: os.mkfifo(entry)),
             ("a directory", lambda: entry.mkdir())]
    if os.geteuid() == 0:
        cases.append(("another user's file", another_users))
    return [(what, lambda plant=plant: (clear(), plant())) for what, plant in cases]


# Programs that run another under ptrace: they start through QmTestCase.start_traced.
_TRACERS = {"strace", "ltrace", "gdb"}

# The tests run against the sanitized build (make sanitize): the sanitizers take address space,
# threads and descriptors of their own.
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ

# What a qm under a limit on file sizes (ulimit -f) needs in its environment: ThreadSanitizer's
# runtime writes half a megabyte to a file in TMPDIR as it starts, which the limit kills, and
# does without that file where TMPDIR cannot hold one.
FILE_SIZE_LIMIT_ENV = {"TMPDIR": "/dev/null/none"} if "TSAN_OPTIONS" in os.environ else {}


def wait_until(predicate, what, timeout=15.0):
    """Polls briefly until predicate() gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


# Runs the program, then announces its exit status in the pane title (minus the signal's number
# when a signal ended it, which a shell's status would not tell from an exit with 128 plus the
# number) and keeps the pane open. tmux handles the pane's output in order, so once the title
# shows, all output is on the screen; a pane that dies at once may lose its last output. The
# handlers are not "ignore", so the program still gets the terminal's SIGINT and SIGQUIT.
_EXIT_TITLE = "qm-exited:"
_WRAPPER = f"""
import os, signal, subprocess, sys
for s in (signal.SIGINT, signal.SIGQUIT):
    signal.signal(s, lambda *_: None)
try:
    status = subprocess.call(sys.argv[1:])
except FileNotFoundError:
    status = 127
except PermissionError:
    status = 126
sys.stdout.write("\\033]2;{_EXIT_TITLE}%d\\033\\\\" % status)
sys.stdout.flush()
os.execvp("sleep", ["sleep", "100000"])
"""


class TmuxSession:
    """A program running in a detached tmux pane of a private tmux server.

    The pane stays after the program ends, so its last screen and exit status
    can still be read.
    """

    def __init__(self, argv: list[str], env: Mapping[str, str], cwd: Path, tmpdir: Path,
                 width: int = 100, height: int = 30):
        if shutil.which("tmux") is None:
            raise unittest.SkipTest("tmux is not installed")
        self.socket = tmpdir / "tmux.sock"
        conf = tmpdir / "tmux.conf"
        conf.write_text("set -g remain-on-exit on\nset -g status off\nset -g history-limit 10000\n")
        self.env = {**env, "SHELL": "/bin/sh", "TERM": env.get("TERM") or "xterm-256color"}
        self.env.pop("TMUX", None)
        self.target = "qm"
        self._tmux("-f", str(conf), "new-session", "-d", "-s", self.target, "-x", str(width),
                   "-y", str(height), shlex.join([sys.executable, "-c", _WRAPPER, *map(str, argv)]),
                   cwd=cwd)

    def _tmux(self, *args: str, cwd: Path | None = None) -> str:
        proc = subprocess.run(["tmux", "-S", str(self.socket), *args], env=self.env, cwd=cwd,
                              capture_output=True, timeout=30)
        if proc.returncode != 0:
            raise RuntimeError(f"tmux {args[0]} failed: {proc.stderr.decode(errors='replace')}")
        return proc.stdout.decode("utf-8", "replace")

    def send_keys(self, *keys: str) -> None:
        """tmux key names, such as "Down", "Enter", "C-c", "y"."""
        self._tmux("send-keys", "-t", self.target, *keys)

    def send_text(self, text: str) -> None:
        """Literal text, typed as is."""
        self._tmux("send-keys", "-t", self.target, "-l", text)

    def capture(self, history: bool = False) -> str:
        """The pane's text, lines joined where the terminal wrapped them."""
        args = ["capture-pane", "-p", "-J", "-t", self.target]
        if history:
            args += ["-S", "-"]
        return self._tmux(*args)

    def _state(self) -> tuple[bool, int | None]:
        out = self._tmux("display-message", "-p", "-t", self.target,
                         "#{pane_dead}|#{pane_dead_status}|#{pane_dead_signal}|#{pane_title}"
                         ).rstrip("\n")
        dead, status, killed, title = out.split("|", 3)
        if title.startswith(_EXIT_TITLE):
            return True, int(title[len(_EXIT_TITLE):])
        if dead == "1":
            if killed.isdigit():
                return True, -int(killed)
            return True, int(status) if status.isdigit() else None
        return False, None

    def wait_for(self, expected: str | re.Pattern[str], timeout: float = 10.0) -> str:
        """Wait until the pane shows the text (or matches the pattern); the screen."""
        deadline = time.monotonic() + timeout
        while True:
            screen = self.capture(history=True)
            found = expected.search(screen) if isinstance(expected, re.Pattern) else expected in screen
            if found:
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"{expected!r} did not appear within {timeout}s; screen:\n{screen}")
            time.sleep(0.05)

    def wait_exit(self, timeout: float = 10.0) -> int:
        """Wait until the program ends; its exit status, or minus the number of the signal that
        ended it (as subprocess gives it)."""
        deadline = time.monotonic() + timeout
        while True:
            dead, status = self._state()
            if dead:
                if status is None:
                    raise AssertionError("the pane ended with no status; screen:\n"
                                         + self.capture())
                return status
            if time.monotonic() > deadline:
                raise AssertionError(f"program still running after {timeout}s; screen:\n{self.capture()}")
            time.sleep(0.05)

    def close(self) -> None:
        try:
            subprocess.run(["tmux", "-S", str(self.socket), "kill-server"], env=self.env,
                           capture_output=True, timeout=10)
        except (OSError, subprocess.SubprocessError):
            pass


class QmTestCase(unittest.TestCase):
    """Base of the end-to-end tests; see the module text."""

    maxDiff = None
    start_fake = True

    def setUp(self) -> None:
        super().setUp()
        # Registered first, so checked last, once everything the test started has ended.
        runner_state = _runner_qm_state()
        self.addCleanup(self._check_runner_home, runner_state)
        self._tmp = tempfile.TemporaryDirectory(prefix="qm-e2e-")
        self.addCleanup(self._tmp.cleanup)
        self.tmp = Path(self._tmp.name)
        self.home = self.tmp / "home"
        self.work = self.tmp / "work"
        self.home.mkdir()
        self.work.mkdir()
        self.extra_path: list[Path] = []
        self.fake: FakePlatform | None = None
        if self.start_fake:
            self.fake = FakePlatform().start()
            self.addCleanup(self._stop_fake)

    def _check_runner_home(self, before: Mapping[str, tuple[int, ...]]) -> None:
        changed = runner_home_changes(before)
        if changed:
            raise AssertionError("the test wrote in the runner's home:\n  " + "\n  ".join(changed))

    def _stop_fake(self) -> None:
        assert self.fake is not None
        errors = self.fake.errors
        self.fake.stop()
        if errors:
            raise AssertionError("the fake platform failed:\n" + "\n".join(errors))

    # -- environment -------------------------------------------------------
    @property
    def api_url(self) -> str:
        return self.fake.url if self.fake else "http://127.0.0.1:9"

    def base_env(self) -> dict[str, str]:
        env = {
            k: v for k, v in os.environ.items()
            if not k.startswith(_SCRUB_PREFIXES) and k not in _SCRUB_NAMES
        }
        env.update({
            "HOME": str(self.home),
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "QUILLMARSH_API_URL": self.api_url,
            "QUILLMARSH_CLOUD_URL": self.api_url,
            "QUILLMARSH_SANDBOX_PROXY_URL": self.api_url,
            "QM_FAKE_SLEEP": "1",
        })
        if self.extra_path:
            env["PATH"] = os.pathsep.join([*map(str, self.extra_path), env.get("PATH", "")])
        return env

    def env(self, overrides: Mapping[str, str | None] | None = None) -> dict[str, str]:
        """The test environment with overrides; a None value removes a variable."""
        env = self.base_env()
        for k, v in (overrides or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    # -- running -----------------------------------------------------------
    def qm_argv(self, *args: str) -> list[str]:
        binary = qm_binary()
        if not binary.exists():
            self.fail(f"qm binary not found at {binary}; build it or set QM_BIN")
        return [str(binary), *map(str, args)]

    def run_on_terminal(self, *args: str, with_stderr: bool = False,
                        env: Mapping[str, str | None] | None = None,
                        status: int | None = 0) -> bytes:
        """Standard output of qm when it is a terminal (line ends as the terminal makes them),
        with standard error on the same terminal if asked; `status` None takes any status."""
        master, slave = pty.openpty()
        proc = subprocess.Popen(self.qm_argv(*args), stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=slave if with_stderr else subprocess.DEVNULL,
                                env=self.env(env), cwd=self.work)
        os.close(slave)
        out = read_terminal_to_end(master)
        os.close(master)
        code = proc.wait(timeout=60)
        if status is not None:
            self.assertEqual(code, status)
        return out

    def run_qm(self, *args: str, stdin: bytes | str | None = None,
               env: Mapping[str, str | None] | None = None, cwd: Path | str | None = None,
               timeout: float = 60) -> QmResult:
        """Run qm to its end: (status, stdout bytes, stderr bytes)."""
        return self.run_program(self.qm_argv(*args), stdin=stdin, env=env, cwd=cwd, timeout=timeout)

    def run_program(self, argv: list[str], stdin: bytes | str | None = None,
                    env: Mapping[str, str | None] | None = None, cwd: Path | str | None = None,
                    timeout: float = 60) -> QmResult:
        if any(Path(arg).name in _TRACERS for arg in map(str, argv)):
            raise TypeError("a traced program starts through start_traced or run_traced")
        data = stdin.encode() if isinstance(stdin, str) else stdin
        proc = subprocess.run(
            argv,
            input=data,
            stdin=None if data is not None else subprocess.DEVNULL,
            capture_output=True,
            env=self.env(env),
            cwd=str(cwd or self.work),
            timeout=timeout,
        )
        return QmResult(proc.returncode, proc.stdout, proc.stderr)

    def start_traced(self, tracer: list[str], argv: list[str],
                     env: Mapping[str, str | None] | None = None, cwd: Path | str | None = None,
                     **popen: Any) -> subprocess.Popen:
        """Starts `tracer + argv`, where the tracer (strace and its options, perhaps behind a
        shell that sets up its streams) runs argv under ptrace. Every traced start of qm comes
        here, so that whatever a sanitized build needs under a tracer is set in one place."""
        environment = self.env(env)
        if "ASAN_OPTIONS" in environment:
            # LeakSanitizer cannot stop the threads of a traced process to look for leaks: it
            # reports a fatal error instead, on every run that gets as far as its exit.
            environment["ASAN_OPTIONS"] += ":detect_leaks=0"
        popen.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen([*map(str, tracer), *map(str, argv)], env=environment,
                                cwd=str(cwd or self.work), **popen)

    def run_traced(self, tracer: list[str], argv: list[str], stdin: bytes | str | None = None,
                   env: Mapping[str, str | None] | None = None, cwd: Path | str | None = None,
                   timeout: float = 60) -> QmResult:
        """start_traced, run to its end: (status, stdout bytes, stderr bytes)."""
        data = stdin.encode() if isinstance(stdin, str) else stdin
        with self.start_traced(tracer, argv, env=env, cwd=cwd,
                               stdin=subprocess.DEVNULL if data is None else subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            try:
                out, err = proc.communicate(data, timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                raise
        return QmResult(proc.returncode, out, err)

    def assertQm(self, result: QmResult, status: int, stdout: bytes | str | None = None,
                 stderr: bytes | str | None = None) -> None:
        """Check status and, where given, the exact streams, all in one comparison so
        that a failure shows everything qm printed."""
        def want(given: bytes | str | None, actual: bytes) -> bytes:
            if given is None:
                return actual
            return given.encode() if isinstance(given, str) else given

        self.assertEqual((result.status, result.stdout, result.stderr),
                         (status, want(stdout, result.stdout), want(stderr, result.stderr)))

    def qm_tmux(self, *args: str, env: Mapping[str, str | None] | None = None,
                cwd: Path | str | None = None, width: int = 100, height: int = 30) -> TmuxSession:
        """Start qm in a terminal (tmux); the session is closed after the test."""
        return self.tmux(self.qm_argv(*args), env=env, cwd=cwd, width=width, height=height)

    def start_fake_engine(self, *args: str) -> str:
        """Starts the fake Docker Engine (tests/fake/docker_engine.py) with `args`, stopped after
        the test, and returns the line where it says it listens ("listening on ..."), or ""
        should it end first."""
        engine = subprocess.Popen([sys.executable, str(TESTS_DIR / "fake" / "docker_engine.py"),
                                   *args], stderr=subprocess.PIPE, text=True)

        def stop():
            engine.terminate()
            engine.wait(timeout=30)
            engine.stderr.close()
        self.addCleanup(stop)
        return engine.stderr.readline()

    def tmux(self, argv: list[str], env: Mapping[str, str | None] | None = None,
             cwd: Path | str | None = None, width: int = 100, height: int = 30) -> TmuxSession:
        tmpdir = Path(tempfile.mkdtemp(prefix="tmux-", dir=self.tmp))
        session = TmuxSession(argv, self.env(env), Path(cwd or self.work), tmpdir, width, height)
        self.addCleanup(session.close)
        return session

    # -- files -------------------------------------------------------------
    @property
    def config_dir(self) -> Path:
        return self.home / ".config" / "quillmarsh"

    @property
    def credentials_path(self) -> Path:
        return self.config_dir / "credentials.toml"

    def write_credentials(self, token: str | None = DEFAULT_TOKEN, organization: str | None = None,
                          project: str | None = None, api_url: str | None = None,
                          text: str | None = None) -> Path:
        """One entry for the fake's API URL (or api_url), or the given TOML text."""
        if text is None:
            entry: dict[str, Any] = {}
            if organization is not None:
                entry["organization"] = organization
            if project is not None:
                entry["project"] = project
            if token is not None:
                entry["token"] = token
            text = toml_dumps({api_url or self.api_url: entry})
        return _write_private(self.credentials_path, text)

    def use_pat(self, token: str = DEFAULT_TOKEN, organization: str | None = DEFAULT_ORG,
                project: str | None = DEFAULT_PROJECT) -> None:
        """Be logged in with a personal access token, organization and project."""
        self.write_credentials(token, organization, project)

    def read_credentials(self) -> dict[str, Any]:
        return tomllib.loads(self.credentials_path.read_text())

    def write_global_settings(self, settings: Mapping[str, Any] | str) -> Path:
        """~/.config/quillmarsh/.quillmarsh_config, e.g. {"quillmarsh": {"apikey": "k"}}."""
        text = settings if isinstance(settings, str) else toml_dumps(settings)
        return _write_private(self.config_dir / ".quillmarsh_config", text)

    def write_project_settings(self, settings: Mapping[str, Any] | str | None = None,
                               root: Path | str | None = None, organization: str | None = None,
                               project: str | None = None) -> Path:
        """<root>/.quillmarsh/config.toml (root defaults to self.work)."""
        if settings is None or not isinstance(settings, str):
            doc = dict(settings or {})
            if organization is not None:
                doc["organization"] = organization
            if project is not None:
                doc["project"] = project
            settings = toml_dumps(doc)
        return _write_private(Path(root or self.work) / ".quillmarsh" / "config.toml", settings)

    def read_toml(self, path: Path | str) -> dict[str, Any]:
        return tomllib.loads(Path(path).read_text())

    def fake_browser(self, visit: bool = False, status: int = 0) -> Path:
        """Put a recording xdg-open first on PATH; returns the file of opened URLs.

        visit=True also fetches the URL, which on the fake approves the login.
        """
        bin_dir = self.tmp / "browser-bin"
        bin_dir.mkdir(exist_ok=True)
        log = self.tmp / "browser-urls.txt"
        fetch = (
            "import urllib.request; urllib.request.urlopen(sys.argv[1], timeout=10).read()"
            if visit else "pass"
        )
        script = bin_dir / "xdg-open"
        script.write_text(
            f"#!{sys.executable}\n"
            "import sys\n"
            f"open({str(log)!r}, 'a').write(sys.argv[1] + '\\n')\n"
            f"{fetch}\n"
            f"sys.exit({status})\n"
        )
        script.chmod(0o755)
        if bin_dir not in self.extra_path:
            self.extra_path.insert(0, bin_dir)
        return log
