#include "sdk/artifact_storage/push.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "sdk/artifact_storage/push_batch.hpp"
#include "sdk/artifact_storage/push_chunks.hpp"
#include "support/crypto.hpp"
#include "unit/core_test_support.hpp"
#include "unit/http_mock.hpp"

namespace qm::sdk {
namespace {

TEST(Push, DefaultOptions) {
  auto o = default_push_options();
  EXPECT_EQ(o.branch, "main");
  EXPECT_EQ(o.message, "");
  EXPECT_FALSE(o.base || o.expect_oid || o.progress);
  EXPECT_EQ(o.batch_target_bytes, 50331648u);
  emit_push_progress(o.progress, PushProgress{PushProgress::Missing{0, 0}});  // dropped
}

TEST(Push, ChunkIdsFromTheService) {
  const std::string lower(64, 'a');
  auto ok = decode_chunk_id(lower);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], 0xaa);
  EXPECT_EQ(decode_chunk_id(std::string(64, 'F')).value()[31], 0xff);
  const std::pair<std::string, std::string> bad[] = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {"", "Invalid string length"},
      {std::string(10, 'a') + "g" + std::string(53, 'a'), "Invalid character 'g' at position 10"},
  };
  for (const auto& [hex, message] : bad) {
    auto r = decode_chunk_id(hex);
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(Push, FileToken) {
  std::array<std::uint8_t, 32> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(push_file_token(3, id), "f3-0011223344556677");
}

// Batches written into the room the ones before them handed on: records wrap past the end
// of the buffer (header and data alike), each batch reads back as its records in order, and
// a record waits for room while the batch before it is not handed on.
TEST(Push, RingOfBatches) {
  BatchRing ring(100, 64);  // room for 200 bytes
  std::mt19937 rng(3);
  std::size_t wrapped = 0;
  for (int round = 0; round < 60; ++round) {
    std::string expected;
    std::size_t chunks = 0;
    std::uint64_t data_bytes = 0;
    while (!ring.full()) {
      const auto size = static_cast<std::uint32_t>(rng() % 65);
      ASSERT_TRUE(ring.has_room(size));  // below the target, a record always fits
      std::array<std::uint8_t, 32> id{};
      id[0] = static_cast<std::uint8_t>(round);
      id[31] = static_cast<std::uint8_t>(chunks);
      expected.append(reinterpret_cast<const char*>(id.data()), id.size());
      for (int s = 24; s >= 0; s -= 8) expected += static_cast<char>(size >> s);
      auto data = ring.add(id, size);
      ASSERT_EQ(data.first.size() + data.second.size(), size);
      wrapped += data.second.empty() ? 0 : 1;
      for (std::uint32_t i = 0; i < size; ++i) {
        const auto byte = static_cast<std::uint8_t>(rng());
        (i < data.first.size() ? data.first[i] : data.second[i - data.first.size()]) = byte;
        expected += static_cast<char>(byte);
      }
      chunks += 1;
      data_bytes += size;
    }
    const auto batch = ring.take();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(batch.size, expected.size());
    EXPECT_EQ(batch.chunks, chunks);
    EXPECT_EQ(batch.data_bytes, data_bytes);
    // Not handed on yet: a record fits only in the room beside the batch.
    EXPECT_EQ(ring.has_room(64), batch.size + kChunkRecordHeader + 64 <= 200);
    std::string got;
    std::array<std::uint8_t, 7> piece;
    for (std::size_t n; (n = ring.read(batch, got.size(), piece.data(), piece.size())) > 0;)
      got.append(reinterpret_cast<const char*>(piece.data()), n);
    EXPECT_TRUE(got == expected) << round;
    EXPECT_TRUE(ring.has_room(64));
  }
  EXPECT_GT(wrapped, 5u);

  // A writer waits for room until the sender hands the batch on, or gives up.
  std::array<std::uint8_t, 32> id{};
  ring.add(id, 64);
  ring.add(id, 64);
  const auto batch = ring.take();
  std::atomic<bool> got_room{false};
  std::thread writer([&] { got_room = ring.wait_room(64); });
  ring.release(batch);
  writer.join();
  EXPECT_TRUE(got_room);
  ring.add(id, 64);
  ring.add(id, 64);
  ring.take();
  std::thread stopped([&] { got_room = ring.wait_room(64); });
  ring.cancel();
  stopped.join();
  EXPECT_FALSE(got_room);
}

// The service's side of a push, in process: every request is kept with its body read whole
// (as a connection takes it, in 16 KiB reads); a query gets back the ids `missing` accepts.
class IngestService final : public support::HttpTransport {
 public:
  static constexpr std::string_view kRepo = "/project/p/repos/r/";

  std::function<bool(std::string_view hex)> missing = [](std::string_view) { return true; };
  // Runs when an upload arrives, before its body is read: `n` counts uploads from 0.
  std::function<void(std::size_t n)> on_upload;
  // The status of each upload (unset: 204).
  std::function<std::uint16_t(std::size_t n)> upload_status;
  std::uint64_t cdc_min = 256, cdc_avg = 1024, cdc_max = 4096, per_query = 50;

  std::expected<support::Response, support::HttpError> send(
      support::Request request) const override {
    auto seen = test::HttpMock::record(request);
    const bool upload = seen.path.ends_with("/chunks");
    std::size_t n = 0;
    if (upload) {
      std::lock_guard lock(mutex_);
      n = uploads_started_++;
    }
    if (upload && on_upload) on_upload(n);
    if (auto failed = test::HttpMock::drain(request, seen)) return std::unexpected(*failed);
    if (auto* stream = std::get_if<support::StreamBody>(&request.body)) {
      EXPECT_EQ(stream->length, seen.body.size());
    }
    std::uint16_t status = 200;
    std::string reply;
    const std::string rel =
        seen.path.starts_with(kRepo) ? seen.path.substr(kRepo.size()) : seen.path;
    if (rel == "ingest/sessions") {
      reply = nlohmann::json{{"session_id", "s1"},
                             {"cdc_min_bytes", cdc_min},
                             {"cdc_avg_bytes", cdc_avg},
                             {"cdc_max_bytes", cdc_max},
                             {"max_hashes_per_query", per_query},
                             {"max_chunk_bytes", 1 << 24}}
                  .dump();
    } else if (rel == "ingest/sessions/s1/missing") {
      auto out = nlohmann::json::array();
      const auto query = nlohmann::json::parse(seen.body);
      for (const auto& h : query.at("hashes"))
        if (missing(h.get<std::string>())) out.push_back(h);
      reply = nlohmann::json{{"missing", out}}.dump();
    } else if (rel == "ingest/sessions/s1/chunks") {
      status = upload_status ? upload_status(n) : 204;
      if (status >= 300) reply = "refused";
    } else if (rel == "commits") {
      reply = nlohmann::json{
          {"commit", std::string(40, 'c')},
          {"tree", std::string(40, 'd')},
          {"ref_name", "refs/heads/main"},
          {"created",
           true}}.dump();
    } else {
      status = 404;
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    return support::Response(status, {{"Content-Type", "application/json"}}, request.url,
                             std::make_unique<Whole>(std::move(reply)));
  }

  std::vector<test::RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<test::RecordedRequest> uploads() const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }

 private:
  class Whole final : public support::BodyStream {
   public:
    explicit Whole(std::string body) : body_(std::move(body)) {}
    std::expected<std::string, support::HttpError> read_chunk() override {
      return std::exchange(body_, std::string());
    }
    std::expected<void, support::HttpError> read_each(
        const std::function<bool(std::string_view)>& sink) override {
      if (!body_.empty()) sink(std::exchange(body_, std::string()));
      return {};
    }

   private:
    std::string body_;
  };
  mutable std::mutex mutex_;
  mutable std::size_t uploads_started_ = 0;
  mutable std::vector<test::RecordedRequest> seen_;
};

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

struct PushRun {
  std::shared_ptr<IngestService> service = std::make_shared<IngestService>();
  qm::testing::TempDir dir;
  PushProgressCallback progress;

  std::expected<PushOutcome, SdkError> push(std::vector<PushFile> files,
                                            std::uint64_t target) const {
    auto client = build_artifact_storage_client("http://127.0.0.1:1", "key", std::nullopt, service);
    EXPECT_TRUE(client.has_value());
    PushOptions options;
    options.batch_target_bytes = target;
    options.progress = progress;
    return push_files(*client, "p", "r", "u", "t", std::move(files), std::move(options));
  }
  PushFile file(const std::string& name, const std::string& data) const {
    std::ofstream(dir / name, std::ios::binary) << data;
    return {name, {PushSource::Path{(dir / name).string()}}};
  }
  // As the command's walk lists it: with what it saw of the file.
  PushFile walked(const std::string& name, const std::string& data) const {
    auto f = file(name, data);
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0);
    std::get<PushSource::Path>(f.source.value).walked = file_identity(st);
    return f;
  }
};

struct ExpectedUpload {
  std::string query, body;
};

// The uploads a push must make, from what its commit names: the streamed files first, each
// whole in its own batches, then every missing chunk not sent yet, once, in file order; a
// batch is sent as soon as it reaches the target.
std::vector<ExpectedUpload> expected_uploads(const nlohmann::json& commit,
                                             const std::vector<std::string>& data,
                                             const std::function<bool(std::string_view)>& missing,
                                             std::uint64_t target) {
  std::vector<ExpectedUpload> out;
  std::set<std::string> sent;
  std::string batch;
  auto add = [&](const std::string& hex, std::string_view bytes) {
    for (std::size_t i = 0; i < 64; i += 2)
      batch += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int s = 24; s >= 0; s -= 8) batch += static_cast<char>(n >> s);
    batch += bytes;
    sent.insert(hex);
  };
  const auto& files = commit.at("files");
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].contains("file_token")) continue;
    const std::string token = files[i]["file_token"];
    std::uint64_t offset = 0, pos = 0, in_batch = 0;
    auto flush = [&] {
      out.push_back(
          {fmt::format("file={}&file_total={}&file_offset={}", token, data[i].size(), offset),
           std::exchange(batch, {})});
      offset += std::exchange(in_batch, 0);
    };
    for (const auto& c : files[i]["chunks"]) {
      const std::uint64_t size = c["size"];
      add(c["hash"], std::string_view(data[i]).substr(pos, size));
      pos += size;
      in_batch += size;
      if (batch.size() >= target) flush();
    }
    if (!batch.empty()) flush();
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::uint64_t pos = 0;
    for (const auto& c : files[i]["chunks"]) {
      const std::string hex = c["hash"];
      const std::uint64_t size = c["size"];
      if (missing(hex) && !sent.contains(hex)) {
        add(hex, std::string_view(data[i]).substr(pos, size));
        if (batch.size() >= target) out.push_back({"", std::exchange(batch, {})});
      }
      pos += size;
    }
  }
  if (!batch.empty()) out.push_back({"", batch});
  return out;
}

// Many batches, with a streamed file, chunks shared between files and chunks the service
// has: each batch holds exactly the records a push in order makes, cut where it reaches the
// target, and every chunk of the commit is the bytes of its file at that place.
TEST(Push, BatchesAreTheChunksInOrderCutAtTheTarget) {
  PushRun run;
  const std::string shared = random_bytes(30000, 1);
  std::vector<std::string> data = {
      random_bytes(70000, 2), shared + random_bytes(5000, 3), "",    random_bytes(9 << 20, 4),
      random_bytes(1, 5),     random_bytes(200000, 6),        shared};
  data.push_back(random_bytes(40000, 7));
  std::vector<PushFile> files;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i == 4)
      files.push_back({"mem.bin", {PushSource::Bytes{data[i]}}});
    else
      files.push_back(run.file(fmt::format("f{}.bin", i), data[i]));
  }
  for (const std::uint64_t target : {std::uint64_t{100000}, std::uint64_t{5000}}) {
    SCOPED_TRACE(target);
    run.service = std::make_shared<IngestService>();
    // The service has the chunks whose id starts with a digit below 4.
    run.service->missing = [](std::string_view hex) { return hex[0] >= '4'; };
    auto outcome = run.push(files, target);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    auto requests = run.service->requests();
    ASSERT_EQ(requests.back().path, "/project/p/repos/r/commits");
    const auto commit = nlohmann::json::parse(requests.back().body);
    // Each file's chunks are its bytes, and the large, mostly missing file went whole.
    std::uint64_t uploaded_bytes = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      std::uint64_t pos = 0, missing_bytes = 0;
      for (const auto& c : commit["files"][i]["chunks"]) {
        const std::uint64_t size = c["size"];
        EXPECT_EQ(support::sha256_hex(std::string_view(data[i]).substr(pos, size)), c["hash"]);
        if (run.service->missing(c["hash"].get<std::string>())) missing_bytes += size;
        pos += size;
      }
      EXPECT_EQ(pos, data[i].size());
      EXPECT_EQ(commit["files"][i].contains("file_token"),
                data[i].size() >= (8u << 20) && 2 * missing_bytes >= data[i].size())
          << i;
    }
    const auto expected = expected_uploads(commit, data, run.service->missing, target);
    const auto uploads = run.service->uploads();
    ASSERT_EQ(uploads.size(), expected.size());
    EXPECT_GT(uploads.size(), 10u);
    for (std::size_t k = 0; k < uploads.size(); ++k) {
      EXPECT_EQ(uploads[k].query, expected[k].query) << k;
      EXPECT_TRUE(uploads[k].body == expected[k].body) << k;
      uploaded_bytes += expected[k].body.size();
    }
    EXPECT_EQ(outcome->chunks_uploaded * kChunkRecordHeader + outcome->bytes_uploaded,
              uploaded_bytes);
  }
}

// A chunk goes once per push however often it occurs, and the counts say so. A large new
// file is streamed whole only when its stream sends no chunk twice; otherwise its chunks go
// once each in the shared batches.
TEST(Push, EachChunkIsSentOnce) {
  const std::string big = random_bytes(9 << 20, 11);
  struct Case {
    const char* name;
    std::vector<std::string> data;
    std::vector<bool> streamed;
  };
  const Case cases[] = {
      {"one chunk over and over", {std::string(9 << 20, '\0')}, {false}},
      {"two copies of a large file", {big, big}, {true, false}},
      {"a part of a large file, then the file", {big.substr(0, 200000), big}, {false, true}},
      {"a large file, then a part of it", {big, big.substr(0, 200000)}, {true, false}},
      {"a large file holding a run of one chunk", {big + std::string(1 << 20, '\0')}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushRun run;
    std::vector<PushFile> files;
    for (std::size_t i = 0; i < c.data.size(); ++i)
      files.push_back(run.file(fmt::format("f{}.bin", i), c.data[i]));
    auto outcome = run.push(std::move(files), 1 << 20);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    const auto commit = nlohmann::json::parse(run.service->requests().back().body);
    std::map<std::string, std::uint64_t> distinct;
    for (std::size_t i = 0; i < c.data.size(); ++i) {
      EXPECT_EQ(commit["files"][i].contains("file_token"), c.streamed[i]) << i;
      for (const auto& chunk : commit["files"][i]["chunks"])
        distinct[chunk["hash"]] = chunk["size"];
    }
    std::map<std::string, int> sent;
    std::uint64_t wire = 0;
    for (const auto& upload : run.service->uploads()) {
      for (std::size_t pos = 0; pos < upload.body.size();) {
        const std::string_view id = std::string_view(upload.body).substr(pos, 32);
        std::uint32_t size = 0;
        for (std::size_t k = 0; k < 4; ++k)
          size = size << 8 | static_cast<unsigned char>(upload.body[pos + 32 + k]);
        sent[support::hex_encode(id)] += 1;
        pos += kChunkRecordHeader + size;
        wire += size;
      }
    }
    EXPECT_EQ(sent.size(), distinct.size());
    for (const auto& [id, times] : sent) {
      EXPECT_TRUE(distinct.contains(id)) << id;
      EXPECT_EQ(times, 1) << id;
    }
    std::uint64_t unique_bytes = 0;
    for (const auto& [id, size] : distinct) unique_bytes += size;
    EXPECT_EQ(outcome->chunks_uploaded, distinct.size());
    EXPECT_EQ(outcome->chunks_total, distinct.size());
    EXPECT_EQ(outcome->bytes_uploaded, unique_bytes);
    EXPECT_EQ(wire, unique_bytes);
  }
}

// What happens to a file while the batch before its chunks is being sent, or to that batch:
// the push stops before the next batch is sent, with the fault a push in order meets first.
// What a listed file may have become that is no regular file: its open must not wait for a
// writer, and its reads are no content of it.
void become_fifo(const std::filesystem::path& f) {
  std::filesystem::remove(f);
  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
}
void become_device(const std::filesystem::path& f) {
  std::filesystem::remove(f);
  std::filesystem::create_symlink("/dev/zero", f);
}
void become_socket(const std::filesystem::path& f) {
  std::filesystem::remove(f);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(f.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, f.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}
constexpr const char* kNotRegular = "file {} changed during push: it is no longer a regular file";

TEST(Push, FaultsWhileAnEarlierBatchIsSent) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& b)> change;  // while upload 0 is sent
    std::uint16_t first_status;
    std::string error;
  };
  const Case cases[] = {
      {"changed",
       [](const auto& b) { std::ofstream(b, std::ios::binary) << random_bytes(30000, 99); }, 204,
       "file {} changed during push"},
      {"shortened", [](const auto& b) { std::filesystem::resize_file(b, 100); }, 204,
       "file {} changed during push: it is shorter than when it was read"},
      {"removed", [](const auto& b) { std::filesystem::remove(b); }, 204,
       "failed to read {}: No such file or directory (os error 2)"},
      {"a pipe now", become_fifo, 204, kNotRegular},
      {"a device now", become_device, 204, kNotRegular},
      {"a socket now", become_socket, 204, kNotRegular},
      {"refused", [](const auto&) {}, 500, "Server error: 500 Internal Server Error - refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushRun run;
    // The first batch ends inside a.bin, and the rest of a.bin is more than the buffer has
    // room for beside it, so b.bin is not read before the first batch is sent.
    std::vector<PushFile> files = {run.file("a.bin", random_bytes(30000, 1)),
                                   run.file("b.bin", random_bytes(30000, 2)),
                                   run.file("c.bin", random_bytes(30000, 3))};
    const auto b = run.dir / "b.bin";
    run.service->on_upload = [&](std::size_t n) {
      if (n == 0) c.change(b);
    };
    run.service->upload_status = [&](std::size_t n) -> std::uint16_t {
      return n == 0 ? c.first_status : 204;
    };
    auto outcome = run.push(std::move(files), 20000);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), fmt::format(fmt::runtime(c.error), b.string()));
    EXPECT_EQ(run.service->uploads().size(), 1u);
    EXPECT_NE(run.service->requests().back().path, "/project/p/repos/r/commits");
  }
}

// Several faults in the one batch: the push reports the one a push in order meets first, a
// file's faults before a later file's, and a file's short read before a changed record that
// an earlier read of it found.
TEST(Push, FaultsInOneBatchInPushOrder) {
  struct Case {
    const char* name;
    // After chunking, before any upload.
    std::function<void(const std::filesystem::path& a, const std::filesystem::path& b)> change;
    std::string error;  // {} is a.bin
  };
  constexpr std::size_t kA = 5 << 19;  // 2.5 MiB: read in more than one piece
  auto rewrite = [](const std::filesystem::path& f, std::size_t size) {
    std::ofstream(f, std::ios::binary) << random_bytes(size, 99);
  };
  const Case cases[] = {
      {"a changed, b removed",
       [&](const auto& a, const auto& b) {
         rewrite(a, kA);
         std::filesystem::remove(b);
       },
       "file {} changed during push"},
      {"a removed, b changed",
       [&](const auto& a, const auto& b) {
         std::filesystem::remove(a);
         rewrite(b, 3000);
       },
       "failed to read {}: No such file or directory (os error 2)"},
      {"a changed at its start, then shortened",
       [&](const auto& a, const auto&) {
         rewrite(a, kA);
         std::filesystem::resize_file(a, kA * 3 / 5);
       },
       "file {} changed during push: it is shorter than when it was read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushRun run;
    std::vector<PushFile> files = {run.file("a.bin", random_bytes(kA, 1)),
                                   run.file("b.bin", random_bytes(3000, 2)),
                                   run.file("c.bin", random_bytes(3000, 3))};
    const auto a = run.dir / "a.bin", b = run.dir / "b.bin";
    run.progress = [&](PushProgress event) {
      if (std::holds_alternative<PushProgress::Missing>(event.value)) c.change(a, b);
    };
    auto outcome = run.push(std::move(files), kDefaultBatchTargetBytes);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), fmt::format(fmt::runtime(c.error), a.string()));
    EXPECT_TRUE(run.service->uploads().empty());
  }
}

// A file that goes away or cannot be read between the listing and its first read: the
// fault names it, and nothing is asked or sent after the session is opened.
// A kernel file given to the push directly (past the command's walk) is read no further
// than its size says, and refused by name: its content never reaches a request.
TEST(Push, KernelFilesAreRefusedByName) {
  for (const std::string path :
       {"/proc/self/environ", "/proc/self/status", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(path);
    if (::access(path.c_str(), R_OK) != 0) continue;
    PushRun run;
    std::vector<PushFile> files = {run.file("a.bin", random_bytes(3000, 1)),
                                   {"env", {PushSource::Path{path}}}};
    auto outcome = run.push(std::move(files), 20000);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), kernel_file_refusal(path));
    const auto requests = run.service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/project/p/repos/r/ingest/sessions");
  }
}

// A file found empty that is written while the push reads it (a log being rewritten) has
// changed, and says so: it is no kernel file, though a kernel file looks alike to its reads.
TEST(Push, AnEmptyFileWrittenWhileReadHasChanged) {
  testing::TempDir dir;
  const auto log = dir / "log.txt";
  testing::write_text(log, "");
  const PushFile file{"log.txt", {PushSource::Path{log.string()}}};
  auto content = push::Content::open(file);
  ASSERT_TRUE(content) << content.error().text();
  std::ofstream(log, std::ios::app) << "a new line\n";
  std::uint8_t buf[64];
  auto read = content->read(buf, sizeof buf);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            fmt::format("file {} changed during push: it is longer than when it was opened",
                        log.string()));
}

TEST(Push, FaultsOfTheFirstReadNameTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& b)> change;  // after the listing
    std::string error;
  };
  const Case cases[] = {
      {"removed", [](const auto& b) { std::filesystem::remove(b); },
       "failed to read {}: No such file or directory (os error 2)"},
      {"a directory now",
       [](const auto& b) {
         std::filesystem::remove(b);
         std::filesystem::create_directory(b);
       },
       kNotRegular},
      {"a pipe now", become_fifo, kNotRegular},
      {"a device now", become_device, kNotRegular},
      {"a socket now", become_socket, kNotRegular},
      // What the walk checked is what is read: the same bytes in another file are not it.
      {"another file with its bytes",
       [](const auto& b) {
         auto other = b;
         other += ".new";
         std::filesystem::copy_file(b, other);
         std::filesystem::rename(other, b);
       },
       "file {} changed during push: another file is in its place"},
      {"rewritten in place",
       [](const auto& b) {
         std::ofstream(b, std::ios::binary) << random_bytes(3000, 7);
         const auto later = std::filesystem::last_write_time(b) + std::chrono::seconds(1);
         std::filesystem::last_write_time(b, later);
       },
       "file {} changed during push"},
      {"grown", [](const auto& b) { std::ofstream(b, std::ios::app) << "more"; },
       "file {} changed during push: it is longer than when it was read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushRun run;
    std::vector<PushFile> files = {run.walked("a.bin", random_bytes(3000, 1)),
                                   run.walked("b.bin", random_bytes(3000, 2))};
    const auto b = run.dir / "b.bin";
    c.change(b);
    auto outcome = run.push(std::move(files), 20000);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), fmt::format(fmt::runtime(c.error), b.string()));
    const auto requests = run.service->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/project/p/repos/r/ingest/sessions");
  }
}

}  // namespace
}  // namespace qm::sdk
