// The build-context archive against `tar -c | gzip -1` of the same tree, in one run.
//
// The tree (QM_BENCH_CONTEXT_MB, default 1024 MiB) is a mix of many small source files and
// a few large binaries of partly compressible data. Counters: peak resident memory of this
// process (ours never forks tar), the archive size, and the wall-time ratio ours / tar.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cli/image_build/build_context.hpp"

namespace fs = std::filesystem;
using qm::cli::sbx::image::BuildProgress;
using qm::cli::sbx::image::LocalArchive;
using qm::cli::sbx::image::pack_build_context;

namespace {

fs::path context_dir() {
  static fs::path dir = [] {
    const char* mb_env = std::getenv("QM_BENCH_CONTEXT_MB");
    const std::uint64_t total = (mb_env ? std::stoull(mb_env) : 1024) << 20;
    fs::path d = fs::temp_directory_path() / "qm-bench-context";
    fs::remove_all(d);
    fs::create_directories(d / "src");
    std::mt19937_64 rng(42);
    std::uint64_t written = 0;
    // A quarter in 4 KiB source files, the rest in 64 MiB binaries.
    std::string text;
    for (int i = 0; i < 4096; ++i)
      text += "int f" + std::to_string(i % 97) + "(int x) { return x * 3; }\n";
    text.resize(4096);
    for (int i = 0; written < total / 4; ++i) {
      fs::create_directories(d / "src" / std::to_string(i / 500));
      std::ofstream(d / "src" / std::to_string(i / 500) / ("f" + std::to_string(i) + ".c")) << text;
      written += text.size();
    }
    std::string block(1 << 20, '\0');
    for (int b = 0; written < total; ++b) {
      std::ofstream out(d / ("blob" + std::to_string(b) + ".bin"), std::ios::binary);
      for (int m = 0; m < 64 && written < total; ++m) {
        for (std::size_t k = 0; k < block.size(); k += 8) {
          std::uint64_t v = rng();
          v &= 0x0F0F0F0F0F0F0F0Full;  // half the bits random: compressible, not trivially
          std::memcpy(&block[k], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        written += block.size();
      }
    }
    return d;
  }();
  return dir;
}

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double g_tar_seconds = 0;

void BM_TarGzipLevel1(benchmark::State& state) {
  const fs::path dir = context_dir();
  const fs::path out = fs::temp_directory_path() / "qm-bench-tar.tar.gz";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "tar -C '" + dir.string() + "' -cf - . | gzip -1 > '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
    g_tar_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
  fs::remove(out);
}

void BM_PackBuildContext(benchmark::State& state) {
  const fs::path dir = context_dir();
  std::uint64_t compressed = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BuildProgress progress([](std::string_view) {}, false);
    auto archive = LocalArchive::create();
    auto packed = pack_build_context(dir, *archive, progress);
    if (!packed)
      state.SkipWithError(packed.error().text().c_str());
    else
      compressed = packed->compressed;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["archive_MiB"] = static_cast<double>(compressed) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  if (g_tar_seconds > 0) state.counters["ratio_to_tar"] = seconds / g_tar_seconds;
}

}  // namespace

BENCHMARK(BM_TarGzipLevel1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PackBuildContext)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
