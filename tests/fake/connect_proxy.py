"""A small HTTP proxy that only tunnels: it records each request's head, answers CONNECT
with 200 (or with `refuse`, a status line such as "407 Proxy Authentication Required") and
then splices the bytes both ways. Any other method gets 405."""

from __future__ import annotations

import socket
import threading


class ConnectProxy:
    def __init__(self) -> None:
        self.heads: list[tuple[str, dict[str, str]]] = []  # (request line, headers by lower name)
        self.refuse: str | None = None
        # Not socket.create_server, which sets SO_REUSEADDR (see server.py).
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, credentials: str = "") -> str:
        return f"http://{credentials + '@' if credentials else ''}127.0.0.1:{self.port}"

    def connects(self) -> list[str]:
        return [line for line, _ in self.heads if line.startswith("CONNECT ")]

    def close(self) -> None:
        self.listener.close()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                data = conn.recv(1)
                if not data:
                    return
                head += data
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers[name.strip().lower()] = value.strip()
            self.heads.append((lines[0], headers))
            method, target, _ = lines[0].split(" ", 2)
            if method != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            if self.refuse:
                conn.sendall(f"HTTP/1.1 {self.refuse}\r\nContent-Length: 0\r\n\r\n".encode())
                return
            host, port = target.rsplit(":", 1)
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)))
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            with upstream:
                down = threading.Thread(target=_pipe, args=(upstream, conn), daemon=True)
                down.start()
                _pipe(conn, upstream)
                down.join(30)


def _pipe(src: socket.socket, dst: socket.socket) -> None:
    try:
        while data := src.recv(1 << 16):
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
