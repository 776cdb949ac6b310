#pragma once

// `qm parse`: parses a document and prints it as markdown.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct ParseOptions {
  std::string path_or_url;
  std::optional<std::string> pages;
  bool ignore_cache = false;
  bool operator==(const ParseOptions&) const = default;
};

Command parse_command();
std::expected<ParseOptions, std::string> read_parse(Matches& matches);
Outcome run_parse(CliContext& context, const ParseOptions& options, const Io& io);

}  // namespace qm::cli
