// The exec relay on its own: a process-run event stream (the same two kinds that
// bench/sse_server.py serves) fed to `ExecRelay` in the 16 KiB pieces that libcurl hands its
// write callback, its standard output counted and dropped. This is the part of `qm sbx exec`
// beyond start-up and the socket reads, without the noise of a second process.
//
//   cmake -S . -B build-bench -G Ninja -DQM_BUILD_BENCH=ON && cmake --build build-bench
//   build-bench/bench/exec_relay_bench --benchmark_repetitions=9

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "cli/commands/sbx/exec.hpp"

namespace {

constexpr std::size_t kPiece = 16 * 1024;
constexpr std::size_t kStreamBytes = 20'000'000;

std::string event(std::string_view data) {
  return "data: " + std::string(data) + "\n\n";
}

// About kStreamBytes of output events between a start and an exit event.
std::string make_stream(bool escaped) {
  std::string out;
  out.reserve(kStreamBytes + 256);
  out += event(R"({"pid":100,"started_at":"2026-01-01T00:00:00Z"})");
  char line[160];
  for (long i = 1; out.size() < kStreamBytes; ++i) {
    if (escaped) {
      std::snprintf(line, sizeof line,
                    R"({"line":"%ld\tkey=\"a\\b\"\tpath=C:\\tmp\tcaf\u00e9 done",)"
                    R"("timestamp":1767225600000,"stream":"stdout"})",
                    i);
    } else {
      std::snprintf(line, sizeof line,
                    R"({"line":"%ld","timestamp":1767225600000,"stream":"stdout"})", i);
    }
    out += event(line);
  }
  out += event(R"({"exit_code":0})");
  return out;
}

// Standard output counted and dropped.
class DiscardOutput final : public qm::cli::sbx::ExecOutput {
 public:
  std::expected<bool, qm::support::IoError> out_lines(std::string_view lines) override {
    bytes += lines.size();
    return true;
  }
  std::expected<bool, qm::support::IoError> err_line(std::string_view) override { return true; }
  std::size_t bytes = 0;
};

void relay(benchmark::State& state, bool escaped) {
  const std::string stream = make_stream(escaped);
  std::size_t written = 0;
  for (auto _ : state) {
    DiscardOutput out;
    qm::cli::sbx::ExecRelay relay(out);
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
      if (!relay.feed(std::string_view(stream).substr(at, kPiece))) state.SkipWithError("feed");
    }
    if (relay.finish().value_or(-1) != 0) state.SkipWithError("status");
    written = out.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["output_bytes"] = static_cast<double>(written);
}

void BM_ExecRelayPlain(benchmark::State& state) {
  relay(state, false);
}
void BM_ExecRelayEscaped(benchmark::State& state) {
  relay(state, true);
}

}  // namespace

BENCHMARK(BM_ExecRelayPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecRelayEscaped)->Unit(benchmark::kMillisecond);
