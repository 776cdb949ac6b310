// FastCDC alone over 1 GiB in memory on one core, beside memcpy and SHA-256 over the same
// buffer, so the ratio is taken on the same machine in the same run. `BM_FastCdcInCache` cuts
// the same gigabyte 512 KiB at a time from one buffer that stays in the core's cache, as the
// push's chunker does (it cuts from a stream buffer of twice the maximum chunk), so that the
// loop is measured apart from the memory's bandwidth.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/crypto.hpp"
#include "support/fastcdc.hpp"

namespace {

constexpr std::size_t kSize = std::size_t{1} << 30;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kSize);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < d.size(); i += 8) {
      auto v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

// Cuts the input `piece` bytes at a time, each piece from the start of the buffer when it is
// smaller than the input, so that it stays in cache.
void cut_pieces(benchmark::State& state, std::size_t piece) {
  const std::uint8_t* data = input().data();
  auto cdc = *qm::support::FastCdc::create(static_cast<std::uint32_t>(state.range(0)),
                                           static_cast<std::uint32_t>(state.range(1)),
                                           static_cast<std::uint32_t>(state.range(2)));
  std::size_t chunks = 0;
  for (auto _ : state) {
    for (std::size_t done = 0; done < kSize; done += piece) {
      std::size_t pos = 0;
      while (pos < piece) {
        pos += cdc.cut(data + pos, piece - pos);
        ++chunks;
      }
      benchmark::DoNotOptimize(pos);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["chunks"] = static_cast<double>(chunks / state.iterations());
}

void BM_FastCdc(benchmark::State& state) {
  cut_pieces(state, kSize);
}
BENCHMARK(BM_FastCdc)
    ->Args({16384, 65536, 262144})
    ->Args({2048, 8192, 32768})
    ->Unit(benchmark::kMillisecond);

void BM_FastCdcInCache(benchmark::State& state) {
  cut_pieces(state, 512 * 1024);
}
BENCHMARK(BM_FastCdcInCache)
    ->Args({16384, 65536, 262144})
    ->Args({2048, 8192, 32768})
    ->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const auto& data = input();
  std::vector<std::uint8_t> out(kSize);
  for (auto _ : state) {
    std::memcpy(out.data(), data.data(), kSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    auto d =
        qm::support::sha256(std::string_view(reinterpret_cast<const char*>(data.data()), kSize));
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

}  // namespace
