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

}  // namespace
