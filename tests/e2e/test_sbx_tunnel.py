"""`qm sbx tunnel` against the fake's tunnel endpoint (python3-websockets on the far side)."""

import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest
from pathlib import Path

from qmtest import DEFAULT_TOKEN, QmTestCase, make_test_ca

from fake import rawws
from fake.connect_proxy import ConnectProxy

ALL_BYTES = bytes(range(256))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_all(sock: socket.socket) -> bytes:
    out = bytearray()
    while chunk := sock.recv(1 << 16):
        out += chunk
    return bytes(out)


class TlsFront:
    """Terminates TLS with a certificate of a throw-away CA and relays to the fake."""

    def __init__(self, certfile: Path, keyfile: Path, backend_port: int):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certfile, keyfile)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.backend_port = backend_port
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
        upstream = socket.create_connection(("127.0.0.1", self.backend_port))

        def down() -> None:
            try:
                while data := upstream.recv(1 << 16):
                    tls.sendall(data)
            except OSError:
                pass
            try:
                tls.close()
            except OSError:
                pass

        threading.Thread(target=down, daemon=True).start()
        try:
            while data := tls.recv(1 << 16):
                upstream.sendall(data)
            upstream.shutdown(socket.SHUT_WR)
        except (OSError, ssl.SSLError):
            upstream.close()

    def close(self) -> None:
        self.listener.close()


class TunnelTest(QmTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.use_pat()
        self.fake.sandboxes.add("box1", name="web")

    def start_tunnel(self, sandbox: str, remote: int, env=None) -> tuple[subprocess.Popen, int]:
        port = free_port()
        proc = subprocess.Popen(self.qm_argv("sbx", "tunnel", sandbox, str(remote), "-l", str(port)),
                                env=self.env(env), cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        line = proc.stderr.readline().decode()
        self.assertEqual(line, f"Listening on 127.0.0.1:{port} and forwarding to sandbox {sandbox} "
                               f"port {remote}. Press Ctrl-C to stop.\n")
        return proc, port

    def stop(self, proc: subprocess.Popen) -> tuple[int, str]:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        self.assertEqual(out, b"")
        return proc.returncode, err.decode()

    def test_concurrent_clients_move_every_byte_value_both_ways(self):
        self.fake.tunnel.echo_server(8080)
        proc, port = self.start_tunnel("web", 8080)
        payloads = [ALL_BYTES * (50 + 97 * i) for i in range(6)]
        results: dict[int, bytes] = {}

        def client(i: int) -> None:
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(payloads[i])
                s.shutdown(socket.SHUT_WR)  # half-close: the echo still comes back
                results[i] = read_all(s)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(len(payloads))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for i, payload in enumerate(payloads):
            self.assertEqual(results.get(i), payload, f"client {i}")
        status, err = self.stop(proc)
        self.assertEqual((status, err), (0, f"Stopping tunnel listener on 127.0.0.1:{port}.\n"))
        self.assertEqual(self.fake.tunnel.connections, len(payloads))
        upgrade = self.fake.last("GET", "/api/v1/tunnels/tcp")
        self.assertEqual(upgrade.q("port"), "8080")
        self.assertEqual(upgrade.header("Authorization"), "Bearer " + DEFAULT_TOKEN)
        self.assertEqual(upgrade.header("Host"), "web.local")  # a local proxy: Host routing
        self.assertIsNone(upgrade.header("X-Quillmarsh-Sandbox-Id"))
        self.assertIsNone(upgrade.header("User-Agent"))
        self.assertIsNone(upgrade.header("traceparent"))

    def test_sandbox_side_closes_first(self):
        self.fake.tunnel.send_then_half_close(9000, b"hello from the sandbox\n")
        proc, port = self.start_tunnel("box1", 9000)
        with socket.create_connection(("127.0.0.1", port)) as s:
            self.assertEqual(read_all(s), b"hello from the sandbox\n")
        status, err = self.stop(proc)
        self.assertEqual((status, err), (0, f"Stopping tunnel listener on 127.0.0.1:{port}.\n"))

    def test_refused_upgrade_and_dropped_connection_fail_only_that_connection(self):
        self.fake.tunnel.echo_server(8080)
        self.fake.tunnel.echo_server(8081)
        self.fake.tunnel.drop_after_first_message(8081)
        self.fake.script("GET", "/api/v1/tunnels/tcp", status=403, body="forbidden", times=1)
        proc, port = self.start_tunnel("box1", 8080)
        with socket.create_connection(("127.0.0.1", port)) as s:
            self.assertEqual(read_all(s), b"")  # closed without data
        line = proc.stderr.readline().decode()
        self.assertRegex(line, r"^Tunnel connection from 127\.0\.0\.1:\d+ failed: "
                               r"websocket handshake failed with HTTP 403 Forbidden\n$")
        # The listener goes on.
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"ping")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(s), b"ping")
        self.stop(proc)

        proc, port = self.start_tunnel("box1", 8081)
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"first")
            read_all(s)
        line = proc.stderr.readline().decode()
        self.assertRegex(line, r"^Tunnel connection from 127\.0\.0\.1:\d+ failed: .*closing handshake")
        status, err = self.stop(proc)
        self.assertEqual(status, 0)

    def test_interrupt_ready_together_with_a_connection_still_stops(self):
        """A connection and Ctrl-C that qm finds waiting at the same moment (it was stopped
        while both came): taking the connection must not swallow the signal."""
        self.fake.tunnel.echo_server(8080)
        proc, port = self.start_tunnel("web", 8080)
        proc.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: proc.poll() is None and proc.send_signal(signal.SIGCONT))
        tasks = Path(f"/proc/{proc.pid}/task")

        def stopped() -> bool:
            return all((t / "stat").read_text().rsplit(")", 1)[1].split()[0] == "T"
                       for t in tasks.iterdir())

        while not stopped():
            time.sleep(0.01)
        # The kernel completes the connection into the listen queue meanwhile.
        with socket.create_connection(("127.0.0.1", port)):
            proc.send_signal(signal.SIGINT)
            proc.send_signal(signal.SIGCONT)
            status, err = self.stop_without_signal(proc)
        self.assertEqual((status, err), (0, f"Stopping tunnel listener on 127.0.0.1:{port}.\n"))

    def stop_without_signal(self, proc: subprocess.Popen) -> tuple[int, str]:
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            self.fail(f"the tunnel did not stop: {err!r}")
        self.assertEqual(out, b"")
        return proc.returncode, err.decode()

    def test_a_ping_after_our_close_is_answered(self):
        """A Ping that comes after qm's Close (the local client half-closed) and before the
        proxy's Close still gets its Pong, every time."""
        results: list = []

        def script(peer: rawws.RawPeer) -> None:
            frames = []
            while (frame := peer.recv())[0] not in (rawws.CLOSE, -1):
                frames.append(frame)
            frames.append(frame)
            payload = b"p%d" % len(results)
            peer.send(rawws.PING, payload)
            peer.sock.settimeout(5)
            try:
                answer = peer.recv()
            except OSError:
                answer = None
            peer.sock.settimeout(None)
            results.append((frames, answer, payload))
            peer.send(rawws.BINARY, b"echo")
            peer.send(rawws.CLOSE)

        self.fake.tunnel.raw = script
        proc, port = self.start_tunnel("web", 8080)
        for run in range(20):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(b"hello")
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(read_all(s), b"echo")
            frames, answer, payload = results[run]
            self.assertEqual(frames, [(rawws.BINARY, b"hello"), (rawws.CLOSE, b"")])
            self.assertEqual(answer, (rawws.PONG, payload), f"run {run}")
        status, err = self.stop(proc)
        self.assertEqual((status, err), (0, f"Stopping tunnel listener on 127.0.0.1:{port}.\n"))

    def echo_once(self, port: int) -> bytes:
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(ALL_BYTES)
            s.shutdown(socket.SHUT_WR)
            return read_all(s)

    def test_proxy_from_the_environment(self):
        """ws and wss go through the HTTP requests' proxy with CONNECT; its credentials reach
        the proxy only; NO_PROXY exempts a host, a trailing dot or not."""
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        self.fake.tunnel.echo_server(8080)
        # The API stays direct, so that only the sandbox proxy's traffic meets the proxy.
        env = {"QUILLMARSH_SANDBOX_PROXY_URL": f"http://localhost:{self.fake.port}",
               "HTTP_PROXY": proxy.url("tun%40user:pa%3Ass"), "NO_PROXY": "127.0.0.1"}
        proc, port = self.start_tunnel("web", 8080, env=env)
        self.assertEqual(self.echo_once(port), ALL_BYTES)
        self.assertEqual(self.stop(proc)[0], 0)
        self.assertEqual(proxy.connects(), [f"CONNECT localhost:{self.fake.port} HTTP/1.1"])
        headers = proxy.heads[0][1]
        self.assertEqual(headers["host"], f"localhost:{self.fake.port}")
        # base64 of "tun@user:pa:ss", the URL's user and password decoded.
        self.assertEqual(headers["proxy-authorization"], "Basic dHVuQHVzZXI6cGE6c3M=")
        self.assertIsNone(self.fake.last("GET", "/api/v1/tunnels/tcp").header("Proxy-Authorization"))

        for no_proxy in ("127.0.0.1,localhost.", "127.0.0.1,LOCALHOST"):
            with self.subTest(no_proxy=no_proxy):
                proc, port = self.start_tunnel("web", 8080, env={**env, "NO_PROXY": no_proxy})
                self.assertEqual(self.echo_once(port), ALL_BYTES)
                self.assertEqual(self.stop(proc)[0], 0)
                self.assertEqual(len(proxy.heads), 1, "the exempt host went through the proxy")

        # A refusal is that connection's error, in words.
        proxy.refuse = "407 Proxy Authentication Required"
        proc, port = self.start_tunnel("web", 8080, env=env)
        with socket.create_connection(("127.0.0.1", port)) as s:
            self.assertEqual(read_all(s), b"")
        line = proc.stderr.readline().decode()
        self.assertRegex(line, r"failed: websocket connection failed: proxy error: CONNECT to "
                               rf"localhost:{self.fake.port} answered HTTP 407 Proxy Authentication Required\n$")
        self.stop(proc)

        # wss: the TLS session is with the origin, through the tunnel.
        proxy.refuse = None
        ca, cert, key = self.make_ca()
        front = TlsFront(cert, key, self.fake.port)
        self.addCleanup(front.close)
        env = {"QUILLMARSH_SANDBOX_PROXY_URL": f"https://localhost:{front.port}",
               "HTTPS_PROXY": proxy.url(), "NO_PROXY": "127.0.0.1",
               "SSL_CERT_FILE": str(ca), "SSL_CERT_DIR": None}
        proc, port = self.start_tunnel("box1", 8080, env=env)
        self.assertEqual(self.echo_once(port), ALL_BYTES)
        self.assertEqual(self.stop(proc)[0], 0)
        self.assertEqual(proxy.connects()[-1], f"CONNECT localhost:{front.port} HTTP/1.1")
        self.assertNotIn("proxy-authorization", proxy.heads[-1][1])

    def test_proxy_reply_fails_the_connection(self):
        """A CONNECT reply other than a 2xx status line is that connection's error, in words;
        a status code of more than three digits is not a status line."""
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        self.fake.tunnel.echo_server(8080)
        env = {"QUILLMARSH_SANDBOX_PROXY_URL": f"http://localhost:{self.fake.port}",
               "HTTP_PROXY": proxy.url(), "NO_PROXY": "127.0.0.1"}
        cases = [("2000 OK", "proxy error: CONNECT reply is not HTTP"),
                 ("20 OK", "proxy error: CONNECT reply is not HTTP"),
                 ("200x OK", "proxy error: CONNECT reply is not HTTP"),
                 ("407 Who", f"proxy error: CONNECT to localhost:{self.fake.port} answered HTTP 407 Who"),
                 ("503", f"proxy error: CONNECT to localhost:{self.fake.port} answered HTTP 503")]
        for reply, error in cases:
            with self.subTest(reply=reply):
                proxy.refuse = reply
                proc, port = self.start_tunnel("web", 8080, env=env)
                with socket.create_connection(("127.0.0.1", port)) as s:
                    self.assertEqual(read_all(s), b"")
                line = proc.stderr.readline().decode()
                self.assertRegex(line, r"failed: websocket connection failed: " + re.escape(error) + "\n$")
                self.stop(proc)

    def test_port_in_use_fails_before_listening(self):
        with socket.create_server(("127.0.0.1", 0)) as taken:
            port = taken.getsockname()[1]
            result = self.run_qm("sbx", "tunnel", "box1", "80", "--listen-port", str(port))
        self.assertEqual(result.status, 1)
        self.assertRegex(result.err, rf"^Error: failed to bind local tunnel listener on 127\.0\.0\.1:{port}: "
                                     r"Address already in use \(os error 98\)\n")
        self.assertNotIn("Listening", result.err)

    def make_ca(self) -> tuple[Path, Path, Path]:
        return make_test_ca(self.tmp / "pki")

    def test_wss_with_a_throw_away_ca(self):
        ca, cert, key = self.make_ca()
        front = TlsFront(cert, key, self.fake.port)
        self.addCleanup(front.close)
        self.fake.tunnel.echo_server(8080)
        proxy = f"https://localhost:{front.port}"
        env = {"QUILLMARSH_SANDBOX_PROXY_URL": proxy, "SSL_CERT_FILE": str(ca), "SSL_CERT_DIR": None}
        proc, port = self.start_tunnel("box1", 8080, env=env)
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(ALL_BYTES * 100)
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(s), ALL_BYTES * 100)
        self.assertEqual(self.stop(proc)[0], 0)

        # Trusting another CA only: the TLS failure is that connection's error.
        other, _, _ = self.make_other_ca()
        env["SSL_CERT_FILE"] = str(other)
        proc, port = self.start_tunnel("box1", 8080, env=env)
        with socket.create_connection(("127.0.0.1", port)) as s:
            self.assertEqual(read_all(s), b"")
        line = proc.stderr.readline().decode()
        self.assertRegex(line, r"failed: websocket connection failed: TLS error: .*certificate")
        self.stop(proc)

    def make_other_ca(self) -> tuple[Path, Path, Path]:
        d = self.tmp / "other"
        d.mkdir()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out",
                        "ca.pem", "-subj", "/CN=unrelated CA", "-days", "2"],
                       cwd=d, check=True, capture_output=True)
        return d / "ca.pem", d / "ca.pem", d / "ca.key"


if __name__ == "__main__":
    unittest.main()
