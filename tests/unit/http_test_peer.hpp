/*
 * Supplies HTTP client tests with real servers to talk to, written in Python and run as child
 * processes. The C++ side writes the embedded script to a directory, starts it in a mode chosen by
 * its first argument and learns the port from the one line it prints. The scripted variant is
 * steered over HTTP itself: one control path queues replies, another returns and clears the
 * recorded requests. Replies must therefore be queued before the requests they are meant for, and
 * a child lives only as long as the object that started it.
 */
#pragma once

// Small Python peers for the HTTP client tests: an echoing HTTP(S) server (TCP or Unix
// socket) and a forward proxy. Each is started as a child process that prints its port.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/net/http.hpp"
#include "support/text/ascii.hpp"

// Passed on at the spawn, so the child sees the test's environment, PATH included.
extern char** environ;

namespace qm::test {

// Outside scripted mode the path picks the behaviour, and unknown paths echo the request as JSON.
// /sse sends its first event at once and holds the second until /release is called or 20 seconds
// pass, which lets a test prove that a reader gets data before the body ends; the event is never
// reset, so later /sse calls do not wait. Bodies over 65536 bytes are reported by length and
// SHA-256 without their text. In "tls" mode the handshake is put off until a connection is first
// used, so a stalled client does not block accepting others.
inline constexpr const char* kHttpPeerScript = R"PY(
import email.parser, hashlib, json, os, select, socket, socketserver, ssl, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

released = threading.Event()
# Scripted replies, served in order to requests outside /__ paths, and the requests seen.
script, seen, lock = [], [], threading.Lock()

def read_chunked(rfile):
    out = b""
    while True:
        line = rfile.readline()
        if not line:
            return out
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            while rfile.readline() not in (b"\r\n", b"\n", b""):
                pass
            return out
        out += rfile.read(size)
        rfile.readline()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    # A long request body is logged by its length and digest only; a script is read whole.
    def body(self, whole=False):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return read_chunked(self.rfile)
        n = int(self.headers.get("Content-Length", "0"))
        if whole:
            return self.rfile.read(n)
        digest, total, kept = hashlib.sha256(), 0, b""
        while total < n:
            piece = self.rfile.read(min(1 << 20, n - total))
            if not piece:
                break
            digest.update(piece)
            total += len(piece)
            if len(kept) < 65536:
                kept += piece
        return kept if total <= 65536 else (total, digest.hexdigest())

    def echo(self):
        body = self.body()
        out = {"method": self.command, "path": self.path,
               "headers": [[k, v] for k, v in self.headers.items()]}
        if isinstance(body, tuple):
            out["body_len"], out["body_sha256"] = body
        else:
            out["body_len"], out["body_sha256"] = len(body), hashlib.sha256(body).hexdigest()
            out["body"] = body.decode("latin-1")
            ctype = self.headers.get("Content-Type", "")
            if ctype.startswith("multipart/form-data"):
                msg = email.parser.BytesParser().parsebytes(
                    b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
                out["parts"] = [{"name": p.get_param("name", header="content-disposition"),
                                 "filename": p.get_filename(),
                                 "type": p.get_content_type(),
                                 "data": p.get_payload(decode=True).decode("latin-1")}
                                for p in msg.get_payload()]
        if isinstance(self.server.server_address, tuple):
            out["server_port"] = self.server.server_address[1]
        if isinstance(self.connection, ssl.SSLSocket):
            out["alpn"] = self.connection.selected_alpn_protocol()
        self.reply(200, json.dumps(out).encode())

    def scripted(self):
        if self.path == "/__script":
            with lock:
                script.extend(json.loads(self.body(whole=True)))
            return self.reply(200, b"{}")
        if self.path == "/__log":
            with lock:
                out = json.dumps(seen)
                seen.clear()
            return self.reply(200, out.encode())
        with lock:
            step = script.pop(0) if script else None
        body = self.body()
        record = {"method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()]}
        if isinstance(body, tuple):
            record["body_len"], record["body_sha256"] = body
        else:
            record["body_len"], record["body"] = len(body), body.decode("latin-1")
        with lock:
            seen.append(record)
        if step is None:
            return self.reply(200, json.dumps(record).encode())
        if "body_escaped" in step:  # bytes that JSON text cannot carry, as Python escapes
            step["body"] = step["body_escaped"].encode("latin-1").decode("unicode_escape")
        chunks = [c.encode("latin-1") for c in step.get("chunks", [step.get("body", "")])]
        if step.get("escaped"):
            chunks = [c.decode("unicode_escape").encode("latin-1") for c in chunks]
        self.send_response(step.get("status", 200))
        headers = step.get("headers", [["Content-Type", "application/json"]])
        for k, v in headers:
            self.send_header(k, v)
        if "chunks" in step:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(chunks[0])))
        self.end_headers()
        if "chunks" in step:
            for c in chunks:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(c), c))
                self.wfile.flush()
            if not step.get("truncate"):
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
        else:
            self.wfile.write(chunks[0])

    def handle_any(self):
        if self.server.scripted:
            return self.scripted()
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        p = url.path
        if p.startswith("/status/"):
            self.body()
            code = int(p.split("/")[2])
            self.reply(code, b"" if code in (204, 304) else b"status body", "text/plain")
        elif p == "/redirect":
            self.body()
            self.reply(int(q.get("code", "302")), b"", "text/plain", [("Location", q["to"])])
        elif p == "/headers":
            self.reply(200, b"ok", "text/plain",
                       [("X-Multi", "one"), ("X-Multi", "two"), ("x-lower", "v")])
        elif p == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            def chunk(data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            chunk(b"data: first\n\n")
            released.wait(20)
            chunk(b"data: second\n\n")
            self.wfile.write(b"0\r\n\r\n")
        elif p == "/release":
            released.set()
            self.reply(200, b"released", "text/plain")
        elif p == "/big":
            # n bytes "x", then the UTF-8 of `tail`.
            n = int(q["n"])
            tail = q.get("tail", "").encode()
            self.send_response(int(q.get("status", "200")))
            self.send_header("Content-Length", str(n + len(tail)))
            self.end_headers()
            block = b"x" * 65536
            while n > 0:
                self.wfile.write(block[:min(n, len(block))])
                n -= min(n, len(block))
            self.wfile.write(tail)
        elif p == "/endless":
            # A body that never ends, until the client goes away.
            self.send_response(int(q.get("status", "200")))
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"%x\r\n%s\r\n" % (1 << 20, b" " * (1 << 20))
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                self.close_connection = True
        elif p == "/drop":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"partial")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        else:
            self.echo()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

    def do_HEAD(self):
        self.reply(200, b"")


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        with open(self.server.log, "a") as f:
            f.write(json.dumps({"line": self.requestline,
                                "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")

    def do_CONNECT(self):
        self.note()
        host, port = self.path.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        conns = [self.connection, upstream]
        while True:
            readable, _, _ = select.select(conns, [], [], 30)
            if not readable:
                break
            done = False
            for s in readable:
                data = s.recv(65536)
                if not data:
                    done = True
                    break
                (upstream if s is self.connection else self.connection).sendall(data)
            if done:
                break
        upstream.close()
        self.close_connection = True

    def forward(self):
        self.note()
        body = json.dumps({"proxied": self.requestline}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = forward


class UnixHandler(Handler):
    disable_nagle_algorithm = False


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    # Die with the test process, even when it is killed.
    import ctypes
    ctypes.CDLL(None).prctl(1, 9)
    args = sys.argv[1:]
    if args[0] == "proxy":
        server = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
        server.log = args[1]
    elif args[0] == "unix":
        server = UnixServer(args[1], UnixHandler)
    else:
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if args[0] == "tls":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args[1], args[2])
            ctx.set_alpn_protocols(["h2", "http/1.1"])
            server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    server.daemon_threads = True
    server.scripted = args[0] == "scripted"
    server.handle_error = lambda *args: None
    port = server.server_address[1] if isinstance(server.server_address, tuple) else 0
    print(port, flush=True)
    server.serve_forever()

main()
)PY";

// A child process running the script above; stopped when the object goes.
class HttpPeer {
 public:
  // The first of args is the mode and must be present: "proxy" takes a log file, "unix" a socket
  // path, "tls" a certificate and a key file, while "scripted" needs nothing more. Any other word
  // gives a plain TCP server. On return the server is already listening, so callers can connect
  // without waiting or retrying.
  HttpPeer(const std::filesystem::path& dir, std::vector<std::string> args) {
    auto script = dir / "http_peer.py";
    // Peers sharing a directory share one copy, and a file already there is used as it is. The
    // temporary stream closes at the end of the statement, so the script is complete on disk
    // before Python reads it.
    if (!std::filesystem::exists(script)) std::ofstream(script) << kHttpPeerScript;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, which is how its port gets
    // back here.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Owns the argument text: argv below only points into these strings, so the vector must not
    // change between filling argv and the spawn. With {"scripted"} the script sees sys.argv[1:] as
    // ["scripted"].
    std::vector<std::string> argv_s = {"python3", script.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns an error number directly, with 0 for success.
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn python3");
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end. Otherwise a child that dies before printing would
    // never cause end of file, and the read loop below would wait for ever.
    close(fds[1]);
    std::string line;
    // Reading stops at the newline or at end of file. The script prints only after its server
    // object has bound and listens, so a connection made right after this line is queued even if
    // serve_forever has not begun.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    // The script prints nothing after the port, as its request and error logging are silenced, so
    // the pipe is no longer needed.
    close(fds[0]);
    // An empty line means that the child ended before it printed, for instance because a
    // certificate could not be loaded.
    if (line.empty()) throw std::runtime_error("peer did not start");
    // In "unix" mode the printed port is 0; such a peer is reached by the socket path given in
    // args.
    port_ = std::stoi(line);
  }
  ~HttpPeer() {
    // SIGKILL cannot be ignored, so the wait that follows ends even when a handler is in the
    // middle of /sse or /endless. Waiting also reaps the child, which would otherwise remain as a
    // zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same process id twice. Declaring these also leaves the class
  // without move operations, so a peer has to be built in place.
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A peer started with "scripted": it answers requests with the replies handed to `script`
// in order (an echo of the request when none is left) and keeps every request for `log`.
// A reply: {"status": 200, "headers": [[k, v]], "body": "..."} or, streamed in chunked
// encoding, "chunks": ["...", ...] with "truncate": true to drop the connection at the end.
class ScriptedPeer {
 public:
  // Scripted mode bypasses the built-in routes, so /status/404 takes the next queued reply like
  // other paths. The two control paths neither use up a reply nor appear in the log.
  explicit ScriptedPeer(const std::filesystem::path& dir) : peer_(dir, {"scripted"}) {}

  std::string url(const std::string& path = "") const { return peer_.url(path); }
  int port() const { return peer_.port(); }

  // Takes a JSON array and adds it behind replies still waiting. Text is sent as Latin-1, so
  // characters above U+00FF do not fit; "body_escaped", or "escaped" with "chunks", carries raw
  // bytes as Python escapes. A chunk must not be empty, because a zero length ends a chunked body.
  void script(const nlohmann::json& replies) const { control("POST", "/__script", replies.dump()); }
  // The requests seen since the last call.
  nlohmann::json log() const { return nlohmann::json::parse(control("GET", "/__log", "")); }

  // Expects an entry from log(), as "headers" must exist. Names match in any case and the first
  // match wins: with X-Multi sent as "one" and then "two", "x-multi" gives "one". No value means
  // that the header was not sent, which differs from an empty one.
  static std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
    for (const auto& h : request["headers"]) {
      std::string k = h[0];
      if (support::ascii::iequals(k, name)) {
        return h[1].get<std::string>();
      }
    }
    return std::nullopt;
  }

 private:
  std::string control(const char* method, const char* path, std::string body) const {
    support::ClientOptions opts;
    // The lookup finds nothing, so variables set on the machine do not reach the control client
    // this way.
    opts.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto client = support::HttpClient::build(std::move(opts));
    if (!client) throw std::runtime_error("control client");
    support::Request request(method, url(path));
    // The /__log request goes without a body: the script does not read one on that path, and the
    // bytes left over would be taken for the next request on the connection.
    if (!body.empty()) request.body = std::move(body);
    auto response = client->send(std::move(request));
    // Failures throw instead of returning an error, so a broken control channel ends the test
    // rather than passing for an empty log.
    if (!response) throw std::runtime_error("control request: " + response.error().text());
    auto text = response->bytes();
    if (!text) throw std::runtime_error("control reply");
    return *text;
  }

  // Owns the child process, which ends together with this object.
  HttpPeer peer_;
};

}  // namespace qm::test
