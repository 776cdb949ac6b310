#pragma once

// Percent-encoding of URL pieces and the application/x-www-form-urlencoded serialiser.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::support {

// Every byte except the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~) becomes "%XX"
// with upper-case hex digits; "/" included. "", "." and ".." stay what they are, which URL
// rules drop or climb: text from outside goes through `path_segment`.
std::string encode_path_segment(std::string_view text);

// Why a text cannot stand as one URL path segment: URL rules drop an empty segment and "."
// and climb a level at "..", so the request would reach another endpoint.
enum class SegmentRefusal { Empty, Dots };

// The text encoded as exactly one path segment (encode_path_segment), or why it cannot be
// one. Callers word the refusal in their own error.
[[nodiscard]] std::expected<std::string, SegmentRefusal> path_segment(std::string_view text);

// A query key or value: the same unreserved-only encoding as a path segment.
std::string encode_query_component(std::string_view text);

// The form serialiser's encoding of one name or value: A-Z a-z 0-9 * - . _ stay, a space
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

// Pairs serialised as "k=v&k=v" with form_encode.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Decodes "%XX" sequences (either case); a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);

// Decodes one form-encoded name or value: "+" is a space, then percent_decode.
std::string form_decode(std::string_view text);

// Splits a form-encoded query at "&" (empty pieces skipped), each piece at its first "="
// (none gives an empty value), and decodes both sides.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query);

}  // namespace qm::support
