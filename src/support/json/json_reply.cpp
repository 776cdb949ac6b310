/*
 * Turns a reply body into untyped JSON and picks loosely typed values out of it. Control runs from
 * read_json_reply through parse_json_reply to parse_json_body, and errors return along the same
 * path, gaining the parser's text only in read_json_reply. The pointer-taking helpers accept null,
 * so a json_member result can go straight into another json_member, string_or or string_items
 * without a check between.
 */
#include "support/json/json_reply.hpp"

#include "support/json/json.hpp"

namespace qm::support {

std::expected<nlohmann::json, HttpError> parse_json_reply(Response& response) {
  auto body = response.bytes();
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_json_body(*body);
}

std::expected<nlohmann::json, HttpError> parse_json_body(std::string_view body) {
  JsonParseOptions options;
  options.allow_duplicate_keys = true;
  auto value = parse_json(body, options);
  if (!value)
    return std::unexpected(HttpError{HttpError::Kind::Decode, "error decoding response body",
                                     as_cause(value.error())});
  return std::move(*value);
}

std::expected<nlohmann::json, HttpError> read_json_reply(Response& response) {
  auto value = parse_json_reply(response);
  if (!value) return std::unexpected(with_decode_reason(std::move(value.error())));
  return std::move(*value);
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  // The kind is tested before get, which throws on a value that is not a string.
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const nlohmann::json* json_member(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  // The result points into the caller's tree and is valid only while that tree lives unchanged.
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

std::string string_or(const nlohmann::json* value, std::string_view fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

std::vector<std::string> string_items(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

HttpError with_decode_reason(HttpError error) {
  // Other kinds, and a Decode error without a cause, pass through unchanged; a second call would
  // append the reason twice.
  if (error.kind == HttpError::Kind::Decode && error.cause)
    error.message = error.message + ": " + error.cause->text;
  return error;
}

}  // namespace qm::support
