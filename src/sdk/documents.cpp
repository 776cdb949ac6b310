/*
 * Uploads a document, requests its parse and waits for the resulting Markdown. The file_id from an
 * upload goes into a ParseSource for request_parse, whose parse_id then names the event stream
 * that await_parse_result reads; a source holding a URL skips the upload. Upload and parse request
 * share one helper that sends, checks the status and picks a single string out of the JSON reply.
 * Failures to send and unreadable JSON replies become Transport errors, and the rest become Failed
 * with a finished message.
 */
#include "sdk/documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sdk/error.hpp"
#include "support/crypto.hpp"
#include "support/json/json.hpp"
#include "support/json/json_reply.hpp"
#include "support/json/json_write.hpp"
#include "support/net/sse.hpp"
#include "support/text/percent.hpp"

namespace qm::sdk {

using support::HttpError;

std::string DocumentError::text() const {
  if (const auto* t = std::get_if<Transport>(&value)) return t->error.text();
  return std::get<Failed>(value).message;
}

std::string document_service_base(std::string_view api_url) {
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  return fmt::format("{}/documents/v2", api_url);
}

namespace {

// Returning std::unexpected lets a caller with any expected value type return the result directly.
std::unexpected<DocumentError> failed(std::string message) {
  return std::unexpected(DocumentError{DocumentError::Failed{std::move(message)}});
}

std::unexpected<DocumentError> transport(HttpError error) {
  return std::unexpected(DocumentError{DocumentError::Transport{std::move(error)}});
}

// The reply body of a refused request as text; the empty text when it cannot be read.
std::string refusal_body(support::Response& response) {
  // A read failure is dropped here because the caller already has the refusal's status to report.
  auto text = response.error_text();
  return text ? std::move(*text) : std::string();
}

// Sends a request whose 2xx reply is a JSON object holding the string member `key`.
std::expected<std::string, DocumentError> send_for_member(const support::HttpClient& client,
                                                          support::Request request,
                                                          std::string_view refused_text,
                                                          std::string_view key,
                                                          std::string_view missing_text) {
  auto response = client.send(std::move(request));
  if (!response) return transport(std::move(response.error()));
  const int status = response->status();
  // The status is checked before the body is parsed, so a refusal with a plain text or HTML body
  // is reported with its status and text, not as a JSON fault.
  if (status < 200 || status > 299) {
    return failed(fmt::format("{} ({}): {}", refused_text, http_status_text(status),
                              refusal_body(*response)));
  }
  auto doc = support::read_json_reply(*response);
  if (!doc) return transport(std::move(doc.error()));
  auto member = support::string_member(*doc, key);
  // The exchange itself worked, so a missing member is reported as Failed and not as Transport.
  if (!member) return failed(std::string(missing_text));
  return std::move(*member);
}

// Form-data names are quoted; quotes and line breaks in them are percent-escaped so that
// a file name cannot end its header early.
std::string quote_form_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      // Everything else passes through unchanged, so a name such as a"b.pdf becomes "a%22b.pdf"
      // within its quotes.
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string parse_request_body(const ParseSource& source,
                               const std::optional<std::string>& page_range) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (const auto* f = std::get_if<ParseSource::FileId>(&source.value)) {
    body["file_id"] = f->id;
  } else {
    body["file_url"] = std::get<ParseSource::FileUrl>(source.value).url;
  }
  if (page_range) body["page_range"] = *page_range;
  nlohmann::ordered_json options = nlohmann::ordered_json::object();
  // The parsing options are fixed; callers choose only the source and the page range.
  options["chunking_strategy"] = "fragment";
  options["table_output_mode"] = "markdown";
  body["parsing_options"] = std::move(options);
  return support::compact_json(body);
}

std::expected<std::string, DocumentError> upload_document(
    const support::HttpClient& client, std::string_view base, std::string_view upload_name,
    std::shared_ptr<const std::string> content) {
  // The content is not searched for the boundary. 16 random bytes make an accidental match inside
  // the document practically impossible, and the 35 characters stay below multipart's limit of 70.
  const std::string boundary = "qm-" + support::hex_encode(support::random_bytes(16));
  auto head = std::make_shared<const std::string>(
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename={}\r\n\r\n",
                  boundary, quote_form_name(upload_name)));
  auto tail = std::make_shared<const std::string>(fmt::format("\r\n--{}--\r\n", boundary));
  // Must equal the number of bytes the reader below hands out, framing included. `content` is
  // dereferenced here, so it must not be null.
  const std::uint64_t length = head->size() + content->size() + tail->size();

  // The three pieces are handed to the transport in turn, the document from its one buffer.
  struct Cursor {
    std::size_t piece = 0;
    std::size_t offset = 0;
  };
  // Shared, so copies of the read callback continue from one position. Nothing resets it: the body
  // can be read through once only.
  auto cursor = std::make_shared<Cursor>();
  support::StreamBody body;
  body.length = length;
  body.read = [head, content, tail, cursor](
                  char* buf, std::size_t cap) -> std::expected<std::size_t, support::IoError> {
    const std::string* pieces[] = {head.get(), content.get(), tail.get()};
    // Each call copies from a single piece and may return less than `cap`: a head of 100 bytes
    // read with a cap of 64 gives 64, then 36. The loop steps over finished and empty pieces,
    // because returning 0 for an empty document would signal the end before the closing boundary
    // was sent.
    while (cursor->piece < 3) {
      const std::string& piece = *pieces[cursor->piece];
      if (cursor->offset < piece.size()) {
        std::size_t n = std::min(cap, piece.size() - cursor->offset);
        std::memcpy(buf, piece.data() + cursor->offset, n);
        cursor->offset += n;
        return n;
      }
      ++cursor->piece;
      cursor->offset = 0;
    }
    return 0;
  };

  support::Request request("PUT", fmt::format("{}/files", base));
  request.headers.set("Content-Type", fmt::format("multipart/form-data; boundary={}", boundary));
  request.body = std::move(body);
  return send_for_member(client, std::move(request), "Upload failed", "file_id",
                         "Upload response missing file_id");
}

std::expected<std::string, DocumentError> request_parse(
    const support::HttpClient& client, std::string_view base, const ParseSource& source,
    const std::optional<std::string>& page_range) {
  support::Request request("POST", fmt::format("{}/parse", base));
  request.headers.set("Content-Type", "application/json");
  request.body = parse_request_body(source, page_range);
  return send_for_member(client, std::move(request), "Parse request failed", "parse_id",
                         "Parse response missing parse_id");
}

// Null means there was no array, which differs from an array without usable texts: that gives an
// empty string.
std::optional<std::string> join_chunk_contents(const nlohmann::json* chunks) {
  if (chunks == nullptr) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& chunk : *chunks) {
    auto content = support::string_member(chunk, "content");
    if (!content) continue;
    // Tests a flag and not whether `out` is empty, since an empty first text still counts as an
    // element: "" and "b" give "\n\nb".
    if (!first) out += "\n\n";
    out += *content;
    first = false;
  }
  return out;
}

namespace {

// Data that does not parse becomes a JSON null instead of an error, so the event's type alone
// still decides the outcome. Repeated keys are accepted.
nlohmann::json event_json(std::string_view data) {
  support::JsonParseOptions options;
  options.allow_duplicate_keys = true;
  auto value = support::parse_json(data, options);
  return value ? std::move(*value) : nlohmann::json();
}

}  // namespace

std::expected<std::string, DocumentError> await_parse_result(const support::HttpClient& client,
                                                             std::string_view base,
                                                             std::string_view parse_id) {
  // The id comes from the service's reply, so it is checked and encoded before it becomes part of
  // a path.
  auto segment = support::path_segment(parse_id);
  if (!segment)
    return failed(fmt::format("Parse response has an unusable parse_id '{}'", parse_id));
  support::Request request("GET", fmt::format("{}/parse/{}", base, *segment));
  request.headers.set("Accept", "text/event-stream");
  auto response = client.send(std::move(request));
  if (!response) return transport(std::move(response.error()));
  const int status = response->status();
  if (status < 200 || status > 299) {
    return failed(fmt::format("SSE stream failed ({}): {}", http_status_text(status),
                              refusal_body(*response)));
  }

  support::SseReader reader;
  std::optional<std::string> markdown;
  std::optional<std::string> failure;
  auto on_event = [&](support::SseEvent& event) {
    // One block of bytes can complete several events; the first result is kept and later ones are
    // ignored. This also means that `markdown` and `failure` are never both set.
    if (markdown || failure) return;
    if (event.event == "parse_failed") {
      auto reason = support::string_member(event_json(event.data), "error");
      failure = fmt::format("Parse failed: {}", reason.value_or("unknown error"));
    } else if (event.event == "parse_done") {
      auto doc = event_json(event.data);
      const nlohmann::json* chunks = nullptr;
      if (doc.is_object()) {
        auto it = doc.find("chunks");
        if (it != doc.end() && it->is_array()) chunks = &*it;
      }
      // A parse_done event without a chunks array still counts as success, with empty Markdown.
      // The value must be set in any case, as it is what ends the reading.
      markdown = join_chunk_contents(chunks).value_or("");
    }
  };
  std::optional<std::string> stream_error;
  auto read = response->read_each([&](std::string_view bytes) {
    if (auto fed = reader.feed(bytes, on_event); !fed) {
      stream_error = fed.error().text();
      return false;
    }
    // Reading goes on only while there is no result, so the call need not wait for the server to
    // close the stream.
    return !markdown && !failure;
  });
  if (!stream_error && !read) stream_error = read.error().text();
  // Asked only when the stream ended with no result and no error. finish() gets no event handler,
  // so it can add an error here but not a late result.
  if (!stream_error && !markdown && !failure) {
    if (auto done = reader.finish(); !done) stream_error = done.error().text();
  }
  // What came first on the stream decides: an event seen before a later fault stands.
  if (failure) return failed(std::move(*failure));
  if (markdown) return std::move(*markdown);
  if (stream_error) return failed(fmt::format("SSE stream error: {}", *stream_error));
  // Reached when the stream ended cleanly but carried neither a parse_done nor a parse_failed
  // event.
  return failed("Parse stream ended without a result event");
}

}  // namespace qm::sdk
