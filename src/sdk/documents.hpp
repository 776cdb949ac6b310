#pragma once

// The platform's document service: upload a file, ask for a parse, and read the parse's
// result stream until its Markdown arrives. The calls run on the command line's own HTTP
// client (its default headers carry the credential), under "{api url}/documents/v2".

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/net/http.hpp"
#include "support/net/http_error.hpp"

namespace qm::sdk {

// A failed document call: the request was not sent, its reply was lost or was not JSON
// (`Transport`), or the service said no (`Failed`, with the text to show).
struct DocumentError {
  struct Transport {
    support::HttpError error;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Transport, Failed> value;

  std::string text() const;
};

// "{api url without trailing slashes}/documents/v2"
std::string document_service_base(std::string_view api_url);

// What the service parses: an uploaded file, or a document it fetches itself.
struct ParseSource {
  struct FileId {
    std::string id;
  };
  struct FileUrl {
    std::string url;
  };
  std::variant<FileId, FileUrl> value;
};

// The parse request's body: the source, "page_range" when given, and the parsing options.
std::string parse_request_body(const ParseSource& source,
                               const std::optional<std::string>& page_range);

// PUT {base}/files as multipart/form-data with the one part "file"; returns its file_id.
// The content is streamed from the shared buffer, not copied.
[[nodiscard]] std::expected<std::string, DocumentError> upload_document(
    const support::HttpClient& client, std::string_view base, std::string_view upload_name,
    std::shared_ptr<const std::string> content);

// POST {base}/parse; returns the parse_id.
[[nodiscard]] std::expected<std::string, DocumentError> request_parse(
    const support::HttpClient& client, std::string_view base, const ParseSource& source,
    const std::optional<std::string>& page_range);

// GET {base}/parse/{parse_id} as server-sent events; returns the Markdown of the first
// "parse_done" event and leaves the rest of the stream unread. The id is one encoded path
// segment; "", "." and ".." are refused.
[[nodiscard]] std::expected<std::string, DocumentError> await_parse_result(
    const support::HttpClient& client, std::string_view base, std::string_view parse_id);

// The "content" texts of the array's object elements, joined with a blank line between
// them; other elements are skipped. No array: nothing.
std::optional<std::string> join_chunk_contents(const nlohmann::json* chunks);

}  // namespace qm::sdk
