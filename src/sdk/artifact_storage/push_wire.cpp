/*
 * Carries out the HTTP exchanges of a push: opening an ingest session, asking which chunks are
 * missing, uploading one batch and making the commit. Every request is built by Session::request
 * and goes through send_push_request, which turns a status outside 2xx into an error; replies with
 * a wanted body are then decoded by read_push_reply. start_session hands back the service's reply
 * without storing it, so set_session has to succeed before the queries, uploads and commit, which
 * read the stored id. A failure at any step returns at once as an SdkError, and nothing is retried
 * here.
 */
#include "sdk/artifact_storage/push_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "support/crypto.hpp"
#include "support/error.hpp"
#include "support/json/json_write.hpp"
#include "support/text/percent.hpp"

namespace qm::sdk::push {
namespace {

std::string hex_id(const ChunkId& id) {
  return support::hex_encode(id);
}

// A response that arrives is not yet a success: the status decides, and a refusal is turned into
// an error by server_error_of. The body of a 2xx response is left unread for the caller, which is
// why upload_chunk_batch can ignore it.
std::expected<support::Response, SdkError> send_push_request(const ArtifactStorageClient& client,
                                                             RequestBuilder builder) {
  auto response = send_git(client, std::move(builder));
  if (!response) return std::unexpected(std::move(response.error()));
  auto status = response->status();
  // 200 and 299 pass, while 199 and 300 fail, so a redirect or a 304 that reaches this point
  // counts as an error too.
  if (status < 200 || status > 299) {
    return std::unexpected(server_error_of(*response));
  }
  return std::move(*response);
}

// Fails in two ways: the body cannot be read, where the cause is kept in the message, or its JSON
// does not fit T, where a fixed message replaces the decoder's details.
template <typename T>
std::expected<T, SdkError> read_push_reply(support::Response& response) {
  auto body = response.bytes();
  if (!body) {
    return std::unexpected(
        SdkError::client_error(fmt::format("bad response body: {}", body.error().text())));
  }
  auto value = support::decode_json<T>(*body);
  if (!value) {
    return std::unexpected(
        SdkError::client_error("bad response body: error decoding response body"));
  }
  return std::move(*value);
}

// One string as compact JSON, invalid UTF-8 replaced as the request builder does.
void append_json_string(std::string& out, const std::string& text) {
  out += support::compact_json(nlohmann::json(text));
}

// The commit request body, written straight out in the key order of the service's record: a
// tree of JSON values for every chunk of a large push would cost many times the text.
std::string commit_body(const PushPlan& plan, const std::string& session_id,
                        const PushOptions& options) {
  // With branch "main", message "m" and session "s1" the text begins
  // {"branch":"main","message":"m","session_id":"s1","files":[ and the quotes round the values
  // come from append_json_string.
  std::string out = "{\"branch\":";
  append_json_string(out, options.branch);
  out += ",\"message\":";
  append_json_string(out, options.message);
  out += ",\"session_id\":";
  append_json_string(out, session_id);
  out += ",\"files\":[";
  // files and per_file are parallel: index i means the same file in both, so per_file needs at
  // least as many entries as files.
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    out += i == 0 ? "{\"path\":" : ",{\"path\":";
    append_json_string(out, plan.files[i].path);
    out += ",\"chunks\":[";
    bool first = true;
    // The values are indexes into the plan's table, whose ids and sizes are parallel as well. A
    // file that yields no chunks is still listed, with "chunks":[].
    for (auto c : plan.per_file[i].chunks(plan.table)) {
      // Doubled braces are fmt's escape for literal ones. The hash can be written without JSON
      // escaping because it is hex digits.
      fmt::format_to(std::back_inserter(out), "{}{{\"hash\":\"{}\",\"size\":{}}}", first ? "" : ",",
                     hex_id(plan.table.ids[c]), plan.table.sizes[c]);
      first = false;
    }
    out += ']';
    // An absent token leaves the key out instead of writing null; base and expect_oid below follow
    // the same rule.
    if (plan.per_file[i].file_token) {
      out += ",\"file_token\":";
      append_json_string(out, *plan.per_file[i].file_token);
    }
    out += '}';
  }
  out += ']';
  if (options.base) {
    out += ",\"base\":";
    append_json_string(out, *options.base);
  }
  if (options.expect_oid) {
    out += ",\"expect_oid\":";
    append_json_string(out, *options.expect_oid);
  }
  out += '}';
  return out;
}

}  // namespace

// The segment is worked out before either member is assigned, so a refused id leaves the previous
// session untouched, and the id and its segment always change together here. The raw id goes into
// the commit body, the segment into URL paths.
std::expected<void, SdkError> Session::set_session(std::string id) {
  auto segment = support::path_segment(id);
  if (!segment) {
    return std::unexpected(SdkError::client_error(
        fmt::format("bad session id from server: {}", support::debug_quote(id))));
  }
  session_id = std::move(id);
  session_segment = std::move(*segment);
  return {};
}

std::expected<IngestSessionWire, SdkError> start_session(const Session& s) {
  auto req = s.request("POST", "ingest/sessions");
  auto response = send_push_request(s.client, std::move(req.builder));
  if (!response) return std::unexpected(std::move(response.error()));
  return read_push_reply<IngestSessionWire>(*response);
}

std::expected<MissingChunks, SdkError> find_missing(const Session& s, const ChunkTable& table,
                                                    std::uint64_t max_hashes_per_query) {
  // A limit of 0 becomes 1, since a step of 0 would keep the loop below from ever advancing. The
  // cap at SIZE_MAX keeps the cast from truncating where size_t is narrower than 64 bits.
  std::size_t per_query =
      max_hashes_per_query == 0
          ? 1
          : static_cast<std::size_t>(std::min<std::uint64_t>(max_hashes_per_query, SIZE_MAX));
  MissingChunks missing(table);
  const auto& ids = table.ids;
  // With 250 ids and a limit of 100 the queries cover 0 to 99, 100 to 199 and 200 to 249. An empty
  // table sends no query at all.
  for (std::size_t start = 0; start < ids.size(); start += per_query) {
    // Taking the minimum against what remains, not against start + per_query, keeps a huge limit
    // from overflowing the sum.
    std::size_t end = start + std::min(per_query, ids.size() - start);
    auto hashes = nlohmann::ordered_json::array();
    for (std::size_t i = start; i < end; ++i) hashes.push_back(hex_id(ids[i]));
    nlohmann::ordered_json body = {{"hashes", std::move(hashes)}};
    auto req = s.request("POST", fmt::format("ingest/sessions/{}/missing", s.session_segment));
    req.builder.json(body);
    auto response = send_push_request(s.client, std::move(req.builder));
    if (!response) return std::unexpected(std::move(response.error()));
    auto reply = read_push_reply<MissingRespWire>(*response);
    if (!reply) return std::unexpected(std::move(reply.error()));
    for (const auto& hex : reply->missing) {
      // One undecodable hash fails the whole lookup, and the ids gathered so far are dropped with
      // it.
      auto id = decode_chunk_id(hex);
      if (!id) {
        return std::unexpected(
            SdkError::client_error(fmt::format("bad hash from server: {}", id.error())));
      }
      missing.insert(*id);
    }
  }
  return missing;
}

std::expected<void, SdkError> upload_chunk_batch(const Session& s, BatchRing& ring,
                                                 const BatchRing::Batch& batch,
                                                 const std::optional<StreamTriple>& stream) {
  std::string suffix =
      stream ? fmt::format("ingest/sessions/{}/chunks?file={}&file_total={}&file_offset={}",
                           s.session_segment, stream->file_token, stream->file_total,
                           stream->file_offset)
             : fmt::format("ingest/sessions/{}/chunks", s.session_segment);
  auto req = s.request("PUT", suffix);
  // The callback keeps its own copy of the batch and its own position, but refers to the ring,
  // which must stay alive until the send returns. If reads yield 4, 4 and 2 bytes of a 10-byte
  // batch, pos goes 4, 8, 10. batch.size is given as the length of the body.
  req.builder.body(support::StreamBody{
      [&ring, batch, pos = std::uint64_t{0}](
          char* buf, std::size_t cap) mutable -> std::expected<std::size_t, support::IoError> {
        std::size_t n = ring.read(batch, pos, reinterpret_cast<std::uint8_t*>(buf), cap);
        pos += n;
        return n;
      },
      batch.size});
  auto response = send_push_request(s.client, std::move(req.builder));
  // Released before the result is looked at, so a failed upload gives its space back too. It must
  // not move above the send, which still reads the batch from the ring.
  ring.release(batch);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// Every early return comes before the first write to outcome, so a failed commit leaves it as the
// caller passed it.
std::expected<void, SdkError> commit_push(const Session& s, const PushPlan& plan,
                                          const PushOptions& options, PushOutcome& outcome) {
  auto req = s.request("POST", "commits");
  // The body is ready-made text and not a value given to json(), so its content type is named
  // here.
  req.builder.header_if_absent("Content-Type", "application/json");
  req.builder.body(commit_body(plan, s.session_id, options));
  auto response = send_push_request(s.client, std::move(req.builder));
  if (!response) return std::unexpected(std::move(response.error()));
  auto reply = read_push_reply<CommitByReferenceResponse>(*response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Reported before the reply's strings are moved into outcome below; afterwards commit and
  // ref_name would be in a moved-from state.
  emit_push_progress(options.progress,
                     PushProgress{PushProgress::Committed{reply->commit, reply->ref_name}});

  outcome.trace_id = std::move(req.trace_id);
  outcome.commit = std::move(reply->commit);
  outcome.tree = std::move(reply->tree);
  outcome.ref_name = std::move(reply->ref_name);
  outcome.created = reply->created;
  return {};
}

}  // namespace qm::sdk::push
