#pragma once

// A reply body read whole as untyped JSON, and the reading of its loosely typed members.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/net/http.hpp"

namespace qm::support {

// The rest of the body as JSON, read whole (so capped at kWholeBodyLimit) with duplicate
// keys allowed. A body that is not JSON is the `Decode` error "error decoding response body",
// whose cause is the parse error; a body that cannot be read is its own error.
[[nodiscard]] std::expected<nlohmann::json, HttpError> parse_json_reply(Response& response);
// The same for a body already read.
[[nodiscard]] std::expected<nlohmann::json, HttpError> parse_json_body(std::string_view body);

// `parse_json_reply` with the parse error's text in a decoding error's message
// ("error decoding response body: …").
[[nodiscard]] std::expected<nlohmann::json, HttpError> read_json_reply(Response& response);

// The string member `key` of an object; nothing when absent or of another kind.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key);

// The member `key` of an object: null when `value` is null, not an object or has no such
// member.
const nlohmann::json* json_member(const nlohmann::json* value, std::string_view key);

// `value`'s text when it is a string; `fallback` when it is null or of another kind.
std::string string_or(const nlohmann::json* value, std::string_view fallback);

// The error with the parse error's text after the message of a `Decode` error
// ("error decoding response body: …"), where the reason belongs in the message itself.
HttpError with_decode_reason(HttpError error);

// The string items of `value` in order when it is an array, other items skipped; none for a
// missing value or anything but an array.
std::vector<std::string> string_items(const nlohmann::json* value);

}  // namespace qm::support
