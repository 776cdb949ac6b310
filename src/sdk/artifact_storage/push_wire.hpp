#pragma once

// The push's requests: the ingest session, the missing-chunk queries, one batch's upload and
// the commit. Each is sent as soon as it is built and its status checked here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/artifact_storage/client.hpp"
#include "sdk/artifact_storage/push.hpp"
#include "sdk/artifact_storage/push_batch.hpp"
#include "sdk/artifact_storage/push_chunks.hpp"
#include "sdk/artifact_storage/records.hpp"
#include "sdk/error.hpp"

namespace qm::sdk::push {

// The repository and credential of every request, and the session they belong to.
struct Session {
  const ArtifactStorageClient& client;
  std::string_view project, repo, user, token;
  std::string session_id;
  std::string session_segment;  // the id as one path segment

  // Takes the service's session id, refused when it cannot be one path segment.
  [[nodiscard]] std::expected<void, SdkError> set_session(std::string id);

  GitRequest request(std::string method, std::string_view suffix) const {
    return repo_request(client, std::move(method), project, repo, suffix, user, token);
  }
};

// Step 1: the ingest session.
[[nodiscard]] std::expected<IngestSessionWire, SdkError> start_session(const Session& s);

// Step 3: which chunks does the service lack? Asked about every distinct chunk once, at most
// `max_hashes_per_query` ids a query.
[[nodiscard]] std::expected<MissingChunks, SdkError> find_missing(
    const Session& s, const ChunkTable& table, std::uint64_t max_hashes_per_query);

// What a per-file stream batch tells the service: which file, its size, and where the
// batch's data starts in it.
struct StreamTriple {
  std::string file_token;
  std::uint64_t file_total = 0, file_offset = 0;
};

// Sends a batch straight from the ring, handing its bytes on as the connection takes them; a
// shared batch has no stream triple.
[[nodiscard]] std::expected<void, SdkError> upload_chunk_batch(
    const Session& s, BatchRing& ring, const BatchRing::Batch& batch,
    const std::optional<StreamTriple>& stream);

// Step 5: the commit, naming every file by its chunks.
[[nodiscard]] std::expected<void, SdkError> commit_push(const Session& s, const PushPlan& plan,
                                                        const PushOptions& options,
                                                        PushOutcome& outcome);

}  // namespace qm::sdk::push
