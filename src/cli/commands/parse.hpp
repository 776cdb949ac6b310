#pragma once

// `qm parse`: parses a document and prints it as markdown.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace qm::cli {

struct ParseOptions {
  std::string path_or_url;
  std::optional<std::string> pages;
  bool ignore_cache = false;
  bool operator==(const ParseOptions&) const = default;
};

Command parse_command();
[[nodiscard]] std::expected<ParseOptions, std::string> read_parse(Matches& matches);
// True for a text that begins with "http://" or "https://" exactly (lower case).
bool is_web_address(std::string_view path_or_url);
// The name a document is uploaded under: the last name component of the path as typed, or
// "document" when it ends in none. A path that reaches the document through one of the
// process's descriptors (a shell's `<(...)` as /dev/fd/63 or /proc/self/fd/11, /dev/stdin)
// names no file: "stdin" for descriptor 0 and "document" for any other, rather than a number.
// A link outside /dev keeps its own name, whatever it leads to.
std::string upload_name(std::string_view path);
// Whose results an entry holds: "api:{API URL}|account:{sha256 of the credential sent (the API
// key, else the token), organization and project}". A result cached for one platform or
// account is never served to another.
std::string parse_cache_scope(const CliContext& context);
// "{scope}|{source}|pages:{trimmed pages, or all}"
std::string parse_cache_key(std::string_view scope, std::string_view source_key,
                            const std::optional<std::string>& pages);

[[nodiscard]] Outcome run_parse(CliContext& context, const ParseOptions& options, const Io& io);

}  // namespace qm::cli
