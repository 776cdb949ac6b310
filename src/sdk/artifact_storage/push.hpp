#pragma once

// Pushing local files into a repository as one commit, without Git: files are cut into
// content-defined chunks named by their SHA-256, the service is asked which chunks it
// lacks, only those are uploaded in batches (a large, mostly new file is streamed whole),
// and the commit names every file by its chunk list.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/artifact_storage/client.hpp"
#include "sdk/error.hpp"

namespace qm::sdk {

// What a walk saw of a local file. Each later open checks it on its own descriptor, so a
// file swapped since (another file, or one changed in size or time) is never read as the one
// that was checked.
struct FileIdentity {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct PushSource {
  struct Path {
    // A plain string: a std::filesystem::path also keeps a list of its components, which
    // for a push of many files costs more than the names.
    std::string path;
    std::optional<FileIdentity> walked;  // none: whatever regular file is there
  };
  struct Bytes {
    std::string data;
  };
  std::variant<Path, Bytes> value;
};

FileIdentity file_identity(const struct stat& st);

struct PushFile {
  std::string path;  // inside the repository, "/"-separated
  PushSource source;
};

struct PushProgress {
  struct Hashed {
    std::uint64_t files = 0, chunks = 0, bytes = 0;
  };
  struct Missing {
    std::uint64_t missing = 0, total = 0;
  };
  struct Uploaded {
    std::uint64_t chunks = 0, bytes = 0;
  };
  struct Committed {
    std::string commit;
    std::string ref_name;
  };
  std::variant<Hashed, Missing, Uploaded, Committed> value;
};

// The refusal of a kernel file (/proc, /sys), whose size does not bound what it yields.
std::string kernel_file_refusal(std::string_view path);
// The refusal of a file found empty and written to while it was being read.
std::string changed_while_read(std::string_view path);

// Called on the push's own thread, one event at a time.
using PushProgressCallback = std::function<void(PushProgress)>;

inline constexpr std::uint64_t kDefaultBatchTargetBytes = 50331648;  // 48 MiB
// A file at least this large whose data is at least half missing is streamed whole, unless
// that would send one of its chunks twice.
inline constexpr std::uint64_t kStreamThresholdBytes = 8388608;  // 8 MiB

struct PushOptions {
  std::string branch = "main";
  std::string message;
  std::optional<std::string> base;
  std::optional<std::string> expect_oid;
  std::uint64_t batch_target_bytes = kDefaultBatchTargetBytes;
  PushProgressCallback progress;  // empty: events are dropped
};

PushOptions default_push_options();
void emit_push_progress(const PushProgressCallback& callback, PushProgress event);

struct PushOutcome {
  std::string trace_id;  // of the commit request
  std::string commit;
  std::string tree;
  std::string ref_name;
  bool created = false;
  std::uint64_t files = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t chunks_total = 0;  // distinct chunk ids
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t bytes_uploaded = 0;
};

// Decodes a chunk id reported by the service: 64 hexadecimal digits of either case; the
// error is "Odd number of digits", "Invalid string length" or "Invalid character 'x' at
// position N".
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, std::string> decode_chunk_id(
    std::string_view hex);

// "f{index}-{first 8 bytes of the first chunk id in hex}".
std::string push_file_token(std::size_t index, const std::array<std::uint8_t, 32>& first_chunk);

[[nodiscard]] std::expected<PushOutcome, SdkError> push_files(
    const ArtifactStorageClient& client, std::string_view project, std::string_view repo,
    std::string_view git_username, std::string_view git_token, std::vector<PushFile> files,
    PushOptions options);

}  // namespace qm::sdk
