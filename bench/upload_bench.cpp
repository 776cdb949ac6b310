// Peak memory of a large file upload through the sandbox proxy client. The file is sparse,
// so making it costs nothing, and the receiving server throws the bytes away; what is left
// to measure is our own side of the stream.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/sandboxes.hpp"

extern char** environ;

namespace {

// Binding to port 0 lets the kernel pick a free port, so the script has to print the one it got.
// The flush matters because standard output is a pipe here: a buffered line would leave the `Sink`
// constructor waiting. The body is read in pieces of at most 1 MiB, and the 204 goes out only
// after Content-Length bytes have arrived.
constexpr const char* kSink = R"PY(
import ctypes, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
ctypes.CDLL(None).prctl(1, 9)

class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

server = ThreadingHTTPServer(("127.0.0.1", 0), Sink)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Owns the server process: construction returns once the port is known, and destruction kills and
// reaps the child.
struct Sink {
  pid_t pid = -1;
  int port = 0;

  explicit Sink(const std::filesystem::path& script) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string path = script.string();
    char* argv[] = {const_cast<char*>("python3"), path.data(), nullptr};
    if (posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the read loop below would never see end of
    // file if the child died before printing.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    // A child that exits without printing leaves the line empty, and `stoi` throws.
    port = std::stoi(line);
  }
  ~Sink() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

void BM_UploadOneGiB(benchmark::State& state) {
  const std::uint64_t size = std::uint64_t{1} << 30;
  auto dir =
      std::filesystem::temp_directory_path() / ("qm_upload_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before `Sink` starts Python on it.
  std::ofstream(dir / "sink.py") << kSink;
  auto file = dir / "big.bin";
  std::ofstream(file).close();
  std::filesystem::resize_file(file, size);
  Sink sink(dir / "sink.py");

  qm::sdk::CloudClientConfig config;
  config.base_url = "http://127.0.0.1:" + std::to_string(sink.port);
  auto client = qm::sdk::build_cloud_client(std::move(config));
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  auto proxy = qm::sdk::sandbox_proxy_client(
      "https://api.example.com", *client, "sb-bench", config.base_url, std::nullopt,
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  // Set again after construction, so the upload goes to the local sink whatever address the proxy
  // client was built with.
  proxy.client.base_url = "http://127.0.0.1:" + std::to_string(sink.port);

  std::uint64_t last = 0;
  for (auto _ : state) {
    // Keeps the latest figure the callback reports, not a sum of them.
    auto r =
        qm::sdk::upload_sandbox_file(proxy, "/big.bin", file, [&](std::uint64_t n) { last = n; });
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. RUSAGE_SELF leaves the Python child out, and the peak covers the
  // whole life of this process.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["bytes_sent"] = static_cast<double>(last);
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_UploadOneGiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
