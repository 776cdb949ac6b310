/*
 * Pushes files to a repository as content-defined chunks, uploading those the service reports as
 * missing. `push_files` runs its steps in a fixed order: start a session, chunk and hash, query
 * for missing chunks, upload, commit. The session's reply supplies the chunk sizes and the query
 * limit, so no file can be cut before it arrives. Session and plan carry the state from step to
 * step, and the first failure ends the push with that step's error.
 */
#include "sdk/artifact_storage/push.hpp"

#include <fmt/format.h>

#include "sdk/artifact_storage/push_chunks.hpp"
#include "sdk/artifact_storage/push_upload.hpp"
#include "sdk/artifact_storage/push_wire.hpp"
#include "support/crypto.hpp"
#include "support/fastcdc.hpp"

namespace qm::sdk {

using push::ChunkId;

PushOptions default_push_options() {
  return PushOptions{};
}

std::string kernel_file_refusal(std::string_view path) {
  return fmt::format(
      "file {} is a kernel file: its size does not tell what it holds, so it is not pushed", path);
}

std::string changed_while_read(std::string_view path) {
  return fmt::format("file {} changed during push: it was written to while being read", path);
}

FileIdentity file_identity(const struct stat& st) {
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. The cast
  // precedes the product so that it is computed in 64 bits.
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void emit_push_progress(const PushProgressCallback& callback, PushProgress event) {
  if (callback) callback(std::move(event));
}

std::expected<ChunkId, std::string> decode_chunk_id(std::string_view hex) {
  // Oddness is tested first, so 63 digits are reported as odd and 62 as a wrong length.
  if (hex.size() % 2 != 0) return std::unexpected("Odd number of digits");
  if (hex.size() != 64) return std::unexpected("Invalid string length");
  ChunkId id{};
  for (std::size_t i = 0; i < 64; ++i) {
    int v = support::hex_value(static_cast<unsigned char>(hex[i]));
    if (v < 0)
      return std::unexpected(fmt::format("Invalid character '{}' at position {}", hex[i], i));
    // An even position overwrites the byte with its high half and the next adds the low half: "3c"
    // gives 48, then 48 | 12 = 60.
    id[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : id[i / 2] | v);
  }
  return id;
}

std::string push_file_token(std::size_t index, const ChunkId& first_chunk) {
  // The index keeps tokens apart when two files begin with the same chunk.
  return fmt::format("f{}-{}", index, support::hex_encode(first_chunk.data(), 8));
}

std::expected<PushOutcome, SdkError> push_files(const ArtifactStorageClient& client,
                                                std::string_view project, std::string_view repo,
                                                std::string_view git_username,
                                                std::string_view git_token,
                                                std::vector<PushFile> files, PushOptions options) {
  push::Session s{client, project, repo, git_username, git_token, {}, {}};

  auto wire = push::start_session(s);
  if (!wire) return std::unexpected(std::move(wire.error()));
  // Later steps receive the session through `s`, so the id must be in place before the first of
  // them.
  if (auto set = s.set_session(std::move(wire->session_id)); !set)
    return std::unexpected(std::move(set.error()));

  // Step 2: chunk and hash every file.
  auto cdc = support::FastCdc::create(static_cast<std::uint32_t>(wire->cdc_min_bytes),
                                      static_cast<std::uint32_t>(wire->cdc_avg_bytes),
                                      static_cast<std::uint32_t>(wire->cdc_max_bytes), 1);
  if (!cdc) return std::unexpected(SdkError::client_error("chunking failed: " + cdc.error()));
  // The plan takes over the files; from here on only `plan.files` may be used.
  push::PushPlan plan(std::move(files));
  if (auto k = push::chunk_files(plan.files, *cdc, plan.per_file); !k)
    return std::unexpected(std::move(k.error()));
  // Totals over the files: a chunk that occurs in two files is counted twice.
  std::uint64_t total_bytes = 0, total_chunks = 0;
  for (const auto& f : plan.per_file) {
    total_bytes += f.size;
    total_chunks += f.refs.size();
  }
  emit_push_progress(options.progress, PushProgress{PushProgress::Hashed{
                                           plan.files.size(), total_chunks, total_bytes}});

  plan.table = push::index_chunks(plan.per_file, total_chunks);
  auto missing = push::find_missing(s, plan.table, wire->max_hashes_per_query);
  if (!missing) return std::unexpected(std::move(missing.error()));
  plan.missing = std::move(*missing);
  // Counts the table's entries, not the references summed in `total_chunks`; the outcome reports
  // this number.
  const std::uint64_t chunks_total = plan.table.ids.size();
  emit_push_progress(options.progress,
                     PushProgress{PushProgress::Missing{plan.missing.size(), chunks_total}});

  PushOutcome outcome;
  if (auto k = push::upload_missing(s, plan, *cdc, options, outcome); !k)
    return std::unexpected(std::move(k.error()));
  // Cleared only now, because the upload takes its list of chunks from the plan.
  plan.missing.clear();

  // The commit comes last: a failed query or upload has already returned, so it never follows an
  // incomplete upload step.
  if (auto k = push::commit_push(s, plan, options, outcome); !k)
    return std::unexpected(std::move(k.error()));
  outcome.files = plan.files.size();
  outcome.bytes_total = total_bytes;
  outcome.chunks_total = chunks_total;
  return outcome;
}

}  // namespace qm::sdk
