// Ignore-pattern matching with many "*" against names that almost match: the time must grow
// polynomially with the number of stars and the name's length, not exponentially.

#include <benchmark/benchmark.h>

#include <string>

#include "support/text/ignore.hpp"

namespace {

// `pairs` times "*a", then "*b", against a name of `length` "a"s: no match, every split tried.
void BM_StarPairs(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < state.range(0); ++i) pattern += "*a";
  pattern += "*b\n";
  auto matcher = *qm::support::parse_ignore_text(pattern, "bench");
  const std::string name(static_cast<std::size_t>(state.range(1)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(matcher.is_ignored(name, false));
}
BENCHMARK(BM_StarPairs)->Args({9, 40})->Args({10, 45})->Args({20, 200})->Args({40, 1000});

// `groups` times "*{,}" (each part may match nothing) and a final "b", against a name of 255
// "a"s, the longest a file name gets: every part can start at every byte. The time must grow
// with groups × length, not groups × length².
void BM_ZeroWidthRun(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < state.range(0); ++i) pattern += "*{,}";
  pattern += "b\n";
  auto matcher = *qm::support::parse_ignore_text(pattern, "bench");
  const std::string name(255, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(matcher.is_ignored(name, false));
}
BENCHMARK(BM_ZeroWidthRun)->Arg(64)->Arg(256)->Arg(511);

}  // namespace
