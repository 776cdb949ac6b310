/*
 * Checks the FastCDC chunker by comparing lists of chunk lengths. The same content goes through
 * the whole-buffer function and through the stream, which is fed by reads of random size, and both
 * must cut at the same places. The expected lengths come from fixed vectors, from cases simple
 * enough to work out by hand, and from a Python reference chunker run as a separate process.
 * Random generators have fixed seeds, so a failure can be repeated.
 */
#include "support/fastcdc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/crypto.hpp"

namespace qm::support {
namespace {

// Writes each word with its highest byte first, so the table digests below do not depend on the
// byte order of the machine.
std::string be64(const std::uint64_t* v, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) out.push_back(static_cast<char>((v[i] >> (8 * b)) & 0xff));
  return out;
}

// Makes 16384 words of 8 bytes, 131072 bytes in all, lowest byte first. The arithmetic relies on
// unsigned wrap-around, and the caller checks a digest of the result before using it.
std::vector<std::uint8_t> splitmix_input() {
  std::vector<std::uint8_t> out;
  std::uint64_t state = 0x0123456789abcdefULL;
  for (int i = 0; i < 16384; ++i) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(z >> (8 * b)));
  }
  return out;
}

// Callers must pass sizes that create accepts: the expectation only records a failure, and the
// dereference after it needs a value.
FastCdc make(std::uint32_t lo, std::uint32_t avg, std::uint32_t hi, unsigned level = 1) {
  auto c = FastCdc::create(lo, avg, hi, level);
  EXPECT_TRUE(c.has_value()) << c.error();
  return *c;
}

// Streams `data` through the chunker with reads of random sizes (1 byte up to 3 windows).
std::vector<std::size_t> stream_lengths(const FastCdc& cdc, const std::vector<std::uint8_t>& data,
                                        std::mt19937_64& rng) {
  std::size_t pos = 0;
  std::uniform_int_distribution<std::size_t> piece(1, 3 * cdc.window());
  FastCdcStream stream(
      cdc, [&](std::uint8_t* buf, std::size_t cap) -> std::expected<std::size_t, IoError> {
        // About one read in four is a single byte, which puts read borders in awkward places. Once
        // the data is used up the remaining size makes this 0, which tells the stream that the
        // input has ended.
        std::size_t n =
            std::min({cap, data.size() - pos, rng() % 4 == 0 ? std::size_t{1} : piece(rng)});
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, buf);
        pos += n;
        return n;
      });
  std::vector<std::size_t> out;
  for (;;) {
    auto chunk = stream.next();
    EXPECT_TRUE(chunk.has_value());
    // An empty chunk marks the end of the stream; an error stops the loop as well, after the
    // expectation has recorded it.
    if (!chunk || chunk->empty()) break;
    out.push_back(chunk->size());
  }
  return out;
}

TEST(FastCdc, TablesAreThePublishedOnes) {
  EXPECT_EQ(kFastCdcGear[0], 0x3b5d3c7d207e37dcULL);
  EXPECT_EQ(sha256_hex(be64(kFastCdcGear, 256)),
            "9df0a720752a7d211fdebaf39bed01610983756fc340a1cfef41052b7356ae73");
  EXPECT_EQ(sha256_hex(be64(kFastCdcMasks, 26)),
            "36cda7e03f84a23298e2f56d0a6a5c9064e8a9f71c4ed07c39b754496f8c720b");
}

TEST(FastCdc, PublishedVectorsAtEveryLevel) {
  auto input = splitmix_input();
  ASSERT_EQ(sha256_hex(std::string(input.begin(), input.end())),
            "68742a8e9d6b219abb62693d04df765a167adcf130fcd8b44acb83a8027c97ad");
  // One row for each level from 0 to 3, each adding up to 131072. Higher levels pull the lengths
  // towards the average of 8192: level 0 ranges from 3589 to 28273, level 3 from 6108 to 13231.
  const std::vector<std::vector<std::size_t>> expected = {
      {9932, 23256, 8810, 4576, 25941, 3589, 13882, 4605, 28273, 4439, 3769},
      {9932, 8608, 14648, 8810, 4576, 11519, 9690, 4732, 3589, 13882, 15829, 17049, 8208},
      {8296, 9739, 10002, 9534, 5771, 3232, 9554, 11655, 8321, 12476, 17235, 13091, 3958, 8208},
      {8296, 9739, 8757, 9108, 9810, 8842, 13231, 8312, 8931, 9565, 11224, 10297, 8852, 6108},
  };
  std::mt19937_64 rng(7);
  for (unsigned level = 0; level < 4; ++level) {
    auto cdc = make(2048, 8192, 32768, level);
    EXPECT_EQ(fastcdc_chunk_lengths(cdc, input), expected[level]) << "level " << level;
    EXPECT_EQ(stream_lengths(cdc, input, rng), expected[level]) << "level " << level;
  }
}

TEST(FastCdc, ZerosCutAtTheMaximum) {
  std::vector<std::uint8_t> zeros(10240, 0);
  // Zeros never give a content cut here, so 10240 bytes fall into ten chunks of the maximum, 1024.
  EXPECT_EQ(fastcdc_chunk_lengths(make(64, 256, 1024), zeros), std::vector<std::size_t>(10, 1024));
}

TEST(FastCdc, TwoByteLoopQuirks) {
  // Odd minimum, odd maximum and odd tail, as the common implementations cut them.
  std::vector<std::uint8_t> data(1024, 0);
  // With a minimum of 65 the cut still lands at 64: scanning in pairs of bytes starts from the
  // even offset below an odd minimum.
  data[64] = 0xc0;
  EXPECT_EQ(make(65, 256, 1024, 0).cut(data.data(), data.size()), 64u);
  std::vector<std::uint8_t> zeros(4096, 0);
  EXPECT_EQ(make(64, 512, 1025, 0).cut(zeros.data(), zeros.size()), 1025u);
  EXPECT_EQ(make(64, 512, 1024, 0).cut(zeros.data(), 257), 257u);
}

TEST(FastCdc, Bounds) {
  struct Case {
    std::uint32_t lo, avg, hi;
    bool ok;
    const char* message;
  };
  // The first two rows sit on the lower and upper limits and are accepted; each later row steps
  // over one limit by one.
  const Case cases[] = {
      {64, 256, 1024, true, ""},
      {1048576, 4194304, 16777216, true, ""},
      {63, 256, 1024, false, "minimum chunk size 63 is below 64"},
      {1048577, 4194304, 16777216, false, "minimum chunk size 1048577 is above 1048576"},
      {64, 255, 1024, false, "average chunk size 255 is below 256"},
      {64, 4194305, 16777216, false, "average chunk size 4194305 is above 4194304"},
      {64, 256, 1023, false, "maximum chunk size 1023 is below 1024"},
      {64, 256, 16777217, false, "maximum chunk size 16777217 is above 16777216"},
  };
  for (const auto& c : cases) {
    auto r = FastCdc::create(c.lo, c.avg, c.hi);
    EXPECT_EQ(r.has_value(), c.ok) << c.lo << " " << c.avg << " " << c.hi;
    if (!r) {
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(FastCdc, ShortAndEmptyContent) {
  auto cdc = make(64, 256, 1024);
  std::vector<std::uint8_t> small(40, 7);
  EXPECT_EQ(fastcdc_chunk_lengths(cdc, small), std::vector<std::size_t>{40});
  // Empty content has no chunks, rather than one of length 0, while 40 bytes under the minimum of
  // 64 still make one chunk.
  EXPECT_TRUE(fastcdc_chunk_lengths(cdc, {}).empty());
  std::mt19937_64 rng(1);
  EXPECT_TRUE(stream_lengths(cdc, {}, rng).empty());
}

TEST(FastCdc, AverageAboveMaximumStaysInsideTheBuffer) {
  // A service may hand out sizes the algorithm's bounds allow but that are not ordered.
  std::mt19937_64 rng(3);
  std::vector<std::uint8_t> data(20000);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // In the second set the minimum, 4096, is above the maximum too.
  for (auto [lo, avg, hi] : {std::tuple{64u, 8192u, 1024u}, std::tuple{4096u, 8192u, 1024u}}) {
    auto cdc = make(lo, avg, hi);
    auto whole = fastcdc_chunk_lengths(cdc, data);
    std::size_t sum = 0;
    for (auto n : whole) sum += n;
    // No byte may be lost or counted twice, whatever the sizes.
    EXPECT_EQ(sum, data.size());
    EXPECT_EQ(stream_lengths(cdc, data, rng), whole);
  }
}

// Returns what the command wrote to standard output. A command that cannot start or prints nothing
// gives an empty string, which the caller must treat as a failure.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Random data against the independent reference chunker, with random read splits.
TEST(FastCdc, MatchesReferenceChunkerOnRandomData) {
  const std::filesystem::path script =
      std::filesystem::path(QM_SOURCE_DIR) / "tests/tools/fastcdc_reference.py";
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qm_fastcdc_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(20260101);
  struct Params {
    std::uint32_t lo, avg, hi;
    unsigned level;
    std::size_t size;
  };
  // Odd sizes exercise the two-byte steps, and the last row has an average below its minimum.
  const Params params[] = {
      {64, 256, 1024, 1, 60000},   {100, 300, 2000, 1, 50000},  {65, 257, 1025, 1, 40000},
      {64, 256, 1024, 0, 30000},   {512, 1024, 4096, 2, 80000}, {2048, 8192, 32768, 1, 200000},
      {1000, 700, 1500, 3, 30000},
  };
  for (const auto& p : params) {
    std::vector<std::uint8_t> data(p.size);
    // Low-entropy stretches make cut points land on the minimum and maximum too.
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = (i / 5000) % 3 == 2 ? 0 : static_cast<std::uint8_t>(rng());
    auto file = dir / "data.bin";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the reference chunker reads it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    std::string out = run("python3 '" + script.string() + "' " + std::to_string(p.lo) + " " +
                          std::to_string(p.avg) + " " + std::to_string(p.hi) + " " +
                          std::to_string(p.level) + " '" + file.string() + "'");
    std::vector<std::size_t> expected;
    std::istringstream in(out);
    for (std::size_t n; in >> n;) expected.push_back(n);
    ASSERT_FALSE(expected.empty()) << "reference chunker gave nothing";
    auto cdc = make(p.lo, p.avg, p.hi, p.level);
    EXPECT_EQ(fastcdc_chunk_lengths(cdc, data), expected) << p.lo << "/" << p.avg << "/" << p.hi;
    // The generator runs on between rounds, so each round splits the same data into different
    // reads.
    for (int round = 0; round < 3; ++round)
      EXPECT_EQ(stream_lengths(cdc, data, rng), expected) << p.lo << "/" << p.avg << "/" << p.hi;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::support
