#pragma once

// `qm git token`: a short-lived Git credential, as text or JSON.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli::git {

struct TokenOptions {
  std::optional<std::string> repo;
  bool json = false;
  bool operator==(const TokenOptions&) const = default;
};
Command token_command();
[[nodiscard]] std::expected<TokenOptions, std::string> read_token(Matches& matches);
[[nodiscard]] Outcome run_token(CliContext& context, const TokenOptions& options, const Io& io);
}  // namespace qm::cli::git
