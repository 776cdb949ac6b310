"""`qm sbx ssh` and `qm sbx pty attach` in a pseudo-terminal against a WebSocket peer on a bare
socket: one that stops reading under a flood of Pings or a big paste, and one that prints to a
terminal nobody reads (a signal, the peer's Close or the terminal going away must still end the
session, and the terminal gets its modes back), one that breaks the protocol, and one behind an
HTTP proxy."""

import fcntl
import os
import pty
import select
import signal
import socket
import subprocess
import termios
import threading
import unittest

from qmtest import QmTestCase, wait_until

from fake import rawws
from fake.connect_proxy import ConnectProxy

PINGS = 1_000_000
PASTE = 16 << 20
MARK = b"MARK"
# Session output in data frames, far more than a terminal holds (64 KiB on Linux) and less than
# qm keeps for one that is not read.
OUTPUT_FRAME = b"\x82\x7e" + (1 + (16 << 10)).to_bytes(2, "big") + b"\x00" + b"y" * (16 << 10)
OUTPUT_BEFORE_CLOSE = 512 << 10


def send_queue(local: int, remote: int) -> int:
    """The bytes that the TCP socket from port `local` to `remote` holds unsent or unacknowledged."""
    out = subprocess.run(["ss", "-tnH", "state", "established", "src", f"127.0.0.1:{local}",
                          "dst", f"127.0.0.1:{remote}"], capture_output=True, text=True).stdout.split()
    return int(out[1]) if len(out) >= 2 else 0


class Terminal:
    """qm on a fresh pseudo-terminal that is its controlling terminal. What it prints is
    drained so that its writes never wait, unless `read` is false: then nobody reads it."""

    def __init__(self, argv: list[str], env: dict[str, str], cwd: str, read: bool = True,
                 stdout: int | None = None, stderr: int | None = None, controlling: bool = True):
        """`stdout` and `stderr` go elsewhere where given; without `controlling` the terminal
        is only qm's standard input, so that hanging it up sends no SIGHUP."""
        self.master, self.slave = pty.openpty()
        # This side never waits in a write or a read: a thread blocked in a write on the master
        # keeps it open after `hang_up` closes it, and the terminal is then never hung up.
        os.set_blocking(self.master, False)
        self.modes = termios.tcgetattr(self.slave)
        self.output = bytearray()
        self.closed = threading.Event()
        self.paster = None

        def controlling_terminal() -> None:
            # As a shell starts a command in the foreground: a signal that the test runner
            # inherited as ignored (a background job, nohup) would stay ignored in qm.
            for signo in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
                signal.signal(signo, signal.SIG_DFL)
            os.setsid()
            if controlling:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=self.slave, env=env, cwd=cwd,
                                     stdout=self.slave if stdout is None else stdout,
                                     stderr=self.slave if stderr is None else stderr,
                                     preexec_fn=controlling_terminal)
        self.drainer = threading.Thread(target=self._drain, daemon=True)
        if read:
            self.drainer.start()

    def _drain(self) -> None:
        while not self.closed.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    self.output += os.read(self.master, 1 << 16)
                except BlockingIOError:
                    pass
                except OSError:
                    return

    def full(self) -> bool:
        """Whether the terminal has no room left for qm's output."""
        return not select.select([], [self.slave], [], 0)[1]

    def non_blocking(self) -> bool:
        """Whether qm's descriptors, which share the file description of `slave`, are
        non-blocking: the user's shell would inherit that."""
        return bool(fcntl.fcntl(self.slave, fcntl.F_GETFL) & os.O_NONBLOCK)

    def paste(self, data: bytes) -> threading.Thread:
        """Writes `data` to the terminal in a thread of its own (it waits while qm does not
        read); `self.pasted` counts what the terminal took."""
        self.pasted = 0

        def write() -> None:
            view = memoryview(data)
            try:
                while self.pasted < len(data) and not self.closed.is_set():
                    _, ready, _ = select.select([], [self.master], [], 0.05)
                    if ready:
                        try:
                            self.pasted += os.write(self.master, view[self.pasted:self.pasted + 4096])
                        except BlockingIOError:
                            pass
            except (OSError, ValueError):  # the terminal was closed
                pass

        self.paster = threading.Thread(target=write, daemon=True)
        self.paster.start()
        return self.paster

    def hang_up(self) -> None:
        """Closes the master, which hangs the terminal up once nothing else holds it: the
        threads of this side are stopped first."""
        self.closed.set()
        for t in (self.drainer, self.paster):
            if t is not None and t.is_alive():
                t.join(5)
                assert not t.is_alive(), "a thread of the test still uses the terminal"
        os.close(self.master)
        self.master = -1
        # A terminal that was hung up reads as ended on every description of it.
        assert select.select([self.slave], [], [], 0)[0] and os.read(self.slave, 1) == b"", \
            "the terminal was not hung up"

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.closed.set()
        for t in (self.drainer, self.paster):
            if t is not None and t.is_alive():
                t.join(5)
        for fd in (self.master, self.slave):
            if fd >= 0:
                os.close(fd)
        self.master = self.slave = -1


class StalledPeerTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")
        self.fake.pty.raw_rcvbuf = 4096  # the stall comes early
        self.session = self.fake.pty.add("box1", session_id="s1")

    def start(self, command: str, script, env=None, read: bool = True, **streams) -> Terminal:
        self.fake.pty.raw = script
        args = (["sbx", "ssh", "web", "--shell", "/bin/sh"] if command == "ssh" else
                ["sbx", "pty", "attach", "web", "s1", "--token", self.session.token])
        term = Terminal(self.qm_argv(*args), self.env({"TERM": "xterm", **(env or {})}),
                        str(self.work), read, **streams)
        self.addCleanup(term.close)
        return term

    def wait_exit(self, term: Terminal) -> int:
        try:
            return term.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail(f"qm still runs; it printed {bytes(term.output)!r}")

    def test_signal_peer_close_or_hang_up_end_a_stalled_session(self):
        # (flood, command, ending, exit status): SIGTERM, SIGHUP and the peer's Close end a
        # session as the user leaving does, an interrupt with 128+2, a quit with 128+3.
        endings = [("SIGINT", 130), ("SIGQUIT", 131), ("SIGTERM", 0), ("SIGHUP", 0), ("peer Close", 0),
                   ("terminal closed", 0)]
        cases = [(flood, command, ending, status)
                 for flood, command in (("pings", "ssh"), ("paste", "pty attach"))
                 for ending, status in endings]
        for flood, command, ending, status in cases:
            with self.subTest(flood=flood, ending=ending):
                self.run_case(flood, command, ending, status)

    def run_case(self, flood: str, command: str, ending: str, status: int) -> None:
        ready = threading.Event()
        send_close = threading.Event()
        done = threading.Event()
        self.addCleanup(done.set)
        peer_box = {}

        def script(peer: rawws.RawPeer) -> None:
            peer_box["peer"] = peer
            peer_box["first"] = peer.recv()
            ready.set()
            if flood == "pings":
                # Reads nothing from here on; the output after the Pings shows when qm has
                # read them all.
                peer.sock.sendall(b"\x89\x00" * PINGS + b"\x82\x05\x00" + MARK)
            while not done.is_set():
                if send_close.wait(0.05):
                    send_close.clear()
                    peer.send(rawws.CLOSE)

        term = self.start(command, script)
        wait_until(ready.is_set, "the ready frame")
        self.assertEqual(peer_box["first"], (rawws.BINARY, b"\x02"))
        peer = peer_box["peer"]
        qm_port, peer_port = peer.sock.getpeername()[1], peer.sock.getsockname()[1]
        if flood == "paste":
            writer = term.paste(b"x" * PASTE)

        seen = [-1]

        def under_way() -> bool:
            # qm's sending waits for a peer with no room left: on the loopback a queue of
            # megabytes that no longer moves between two looks...
            queued = send_queue(qm_port, peer_port)
            if queued >= 1 << 20 and queued == seen[0]:
                return True
            seen[0] = queued
            # ...or qm has read every Ping while answering so sparingly that it never waited.
            return MARK in term.output

        wait_until(under_way, "the flood to stall qm's sending", timeout=60)

        if ending == "peer Close":
            send_close.set()
        elif ending == "terminal closed":
            term.hang_up()
        else:
            term.proc.send_signal(getattr(signal, ending))
        got = self.wait_exit(term)
        done.set()
        self.assertEqual(got, status, bytes(term.output))
        if flood == "paste":
            term.closed.set()
            writer.join(5)
            # Standard input is read only while little waits to be sent.
            self.assertLess(term.pasted, PASTE // 2)
        if ending != "terminal closed":
            self.assert_terminal_put_back(term)
        term.close()

    def assert_terminal_put_back(self, term: Terminal) -> None:
        modes = termios.tcgetattr(term.slave)
        self.assertTrue(modes[3] & termios.ICANON and modes[3] & termios.ECHO, "terminal left raw")
        self.assertEqual(modes, term.modes, "terminal modes not restored")
        self.assertFalse(term.non_blocking(), "terminal left non-blocking")

    def test_every_ending_ends_a_session_whose_terminal_is_not_read(self):
        # The sandbox prints and the terminal takes nothing (a frozen emulator, a stalled outer
        # link): each ending still ends the session at once, puts the modes back, and drops the
        # output the terminal did not take, so that the shell's prompt is not stuck behind it.
        endings = [("SIGINT", 130), ("SIGQUIT", 131), ("SIGTERM", 0), ("SIGHUP", 0), ("peer Close", 0),
                   ("terminal closed", 0)]
        for command in ("ssh", "pty attach"):
            for ending, status in endings:
                with self.subTest(command=command, ending=ending):
                    self.run_unread_case(command, ending, status)

    def run_unread_case(self, command: str, ending: str, status: int) -> None:
        ready = threading.Event()
        printed = threading.Event()
        send_close = threading.Event()
        done = threading.Event()
        self.addCleanup(done.set)
        peer_box = {}

        def script(peer: rawws.RawPeer) -> None:
            peer_box["peer"] = peer
            peer.recv()
            # A small send buffer: the peer's sending stalls soon after qm's reading does.
            peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 16)
            ready.set()
            if ending == "peer Close":
                for _ in range(OUTPUT_BEFORE_CLOSE // len(OUTPUT_FRAME)):
                    peer.sock.sendall(OUTPUT_FRAME)
                printed.set()
                send_close.wait()
                peer.send(rawws.CLOSE)
            else:
                while not done.is_set():
                    peer.sock.sendall(OUTPUT_FRAME)
            done.wait()

        term = self.start(command, script, read=False)
        wait_until(ready.is_set, "the ready frame")
        peer = peer_box["peer"]
        qm_port, peer_port = peer.sock.getpeername()[1], peer.sock.getsockname()[1]
        if ending == "peer Close":
            wait_until(lambda: printed.is_set() and term.full(), "the output to fill the terminal")
            send_close.set()
        else:
            seen = [-1]

            def stalled() -> bool:
                # The terminal is full, and the peer's sending waits on a queue that no longer
                # moves between two looks: qm holds back the peer.
                queued = send_queue(peer_port, qm_port)
                held = term.full() and queued > 0 and queued == seen[0]
                seen[0] = queued
                return held

            wait_until(stalled, "the output to stall qm's reading", timeout=60)
            if ending == "terminal closed":
                term.hang_up()
            else:
                term.proc.send_signal(getattr(signal, ending))
        self.assertEqual(self.wait_exit(term), status)
        done.set()
        if ending != "terminal closed":
            self.assert_terminal_put_back(term)
            self.assertFalse(term.full(), "the output the terminal did not take was kept")
        term.close()

    def test_a_signal_ends_the_session_when_standard_error_takes_nothing(self):
        # Standard error is a pipe nobody reads (a pager that stopped, a stalled logger), with
        # standard output on the terminal or in that same pipe: a signal still ends qm, with
        # the terminal put back.
        endings = [("SIGINT", 130), ("SIGQUIT", 131), ("SIGTERM", 0), ("SIGHUP", 0)]
        for stdout in ("terminal", "the same pipe"):
            for ending, status in endings:
                with self.subTest(stdout=stdout, ending=ending):
                    self.run_stderr_unread_case(stdout, ending, status)

    def run_stderr_unread_case(self, stdout: str, ending: str, status: int) -> None:
        running = threading.Event()
        done = threading.Event()
        self.addCleanup(done.set)

        def script(peer: rawws.RawPeer) -> None:
            peer.recv()
            # Only the session's own loop answers a Ping: once the Pong is in, it listens for
            # signals.
            peer.send(rawws.PING, b"up")
            while peer.recv() != (rawws.PONG, b"up"):
                pass
            running.set()
            peer.send(rawws.BINARY, b"\x00output")
            done.wait()

        err_r, err_w = os.pipe()
        self.addCleanup(os.close, err_r)
        os.set_blocking(err_w, False)
        try:
            while os.write(err_w, b"e" * 4096):
                pass
        except BlockingIOError:
            pass
        os.set_blocking(err_w, True)
        streams = {"stderr": err_w, **({"stdout": err_w} if stdout == "the same pipe" else {})}
        term = self.start("pty attach", script, **streams)
        os.close(err_w)
        wait_until(running.is_set, "the session to run")
        term.proc.send_signal(getattr(signal, ending))
        self.assertEqual(self.wait_exit(term), status)
        done.set()
        self.assert_terminal_put_back(term)
        term.close()

    def test_output_before_the_exit_all_reaches_a_terminal_that_reads(self):
        # More output than qm keeps for the terminal, so that the peer is held back on the way,
        # then the exit frame: the session ends only once the terminal has all of it, in order.
        output = b"".join(b"%07d\n" % i for i in range(300_000))

        def script(peer: rawws.RawPeer) -> None:
            peer.recv()
            for at in range(0, len(output), 16 << 10):
                peer.send(rawws.BINARY, b"\x00" + output[at:at + (16 << 10)])
            peer.send(rawws.BINARY, b"\x03\x00\x00\x00\x05")
            peer.recv()

        term = self.start("pty attach", script)
        self.assertEqual(self.wait_exit(term), 5)
        wait_until(lambda: len(term.output) >= len(output), "the output to reach the terminal")
        self.assertTrue(bytes(term.output) == output, "output lost, reordered or added to")
        self.assert_terminal_put_back(term)

    def test_a_peer_that_prints_on_past_the_end_does_not_hold_the_session(self):
        # The terminal that is standard input goes away (without a SIGHUP: it is not qm's
        # controlling terminal) while the peer prints to a standard output that keeps up with
        # qm, and the peer never answers qm's Close: what waited at the end goes out, and qm
        # ends instead of following the peer for as long as it prints.
        for command in ("ssh", "pty attach"):
            with self.subTest(command=command):
                self.run_printing_on_case(command)

    def run_printing_on_case(self, command: str) -> None:
        ready = threading.Event()
        closed = threading.Event()
        done = threading.Event()
        self.addCleanup(done.set)

        def script(peer: rawws.RawPeer) -> None:
            peer.recv()
            ready.set()

            def hear() -> None:
                try:
                    while (frame := peer.recv())[0] != -1:
                        if frame[0] == rawws.CLOSE:
                            closed.set()
                except OSError:
                    pass

            threading.Thread(target=hear, daemon=True).start()
            while not done.is_set():
                peer.sock.sendall(OUTPUT_FRAME)

        out_r, out_w = os.pipe()
        self.addCleanup(os.close, out_r)
        term = self.start(command, script, stdout=out_w, controlling=False)
        os.close(out_w)
        taken = [0]

        def take() -> None:
            # A few bytes a read: far slower than qm receives, so its queue never runs empty,
            # and yet standard output never stops taking.
            try:
                while chunk := os.read(out_r, 16):
                    taken[0] += len(chunk)
            except OSError:  # closed by the clean-up of a failed case
                pass

        reader = threading.Thread(target=take, daemon=True)
        reader.start()
        wait_until(ready.is_set, "the ready frame")
        wait_until(lambda: taken[0] >= 1 << 20, "the output to flow")
        term.hang_up()
        self.assertEqual(self.wait_exit(term), 0)
        wait_until(closed.is_set, "qm's Close")
        done.set()
        reader.join(20)
        term.close()

    def test_protocol_error_fails_the_session(self):
        def script(peer: rawws.RawPeer) -> None:
            peer.recv()
            peer.sock.sendall(b"\xc2\x00")  # a reserved bit set
            peer.recv()

        term = self.start("ssh", script)
        self.assertEqual(self.wait_exit(term), 1, bytes(term.output))
        wait_until(lambda: b"in a frame" in term.output, "the error line")
        self.assertIn(b"Error: PTY session failed: WebSocket protocol error: reserved bits set in a frame",
                      bytes(term.output))
        self.assertEqual(termios.tcgetattr(term.slave), term.modes, "terminal modes not restored")

    def test_through_the_proxy_of_the_environment(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)

        def script(peer: rawws.RawPeer) -> None:
            if peer.recv() == (rawws.BINARY, b"\x02"):
                peer.send(rawws.BINARY, b"\x03\x00\x00\x00\x05")
                peer.recv()

        # The API stays direct; the session's WebSocket goes to the sandbox proxy.
        env = {"QUILLMARSH_SANDBOX_PROXY_URL": f"http://localhost:{self.fake.port}",
               "HTTP_PROXY": proxy.url("u:secret"), "NO_PROXY": "127.0.0.1"}
        term = self.start("pty attach", script, env)
        self.assertEqual(self.wait_exit(term), 5, bytes(term.output))
        self.assertEqual(proxy.connects(), [f"CONNECT localhost:{self.fake.port} HTTP/1.1"])
        self.assertEqual(proxy.heads[0][1]["proxy-authorization"], "Basic dTpzZWNyZXQ=")
        self.assertIsNone(self.fake.last("GET", "/api/v1/pty/s1/ws").header("Proxy-Authorization"))


if __name__ == "__main__":
    unittest.main()
