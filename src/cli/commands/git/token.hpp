#pragma once

// `qm git token` (a short-lived Git credential, as text or JSON) and `qm git
// url` (a repository's Git remote URL).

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

struct UrlOptions {
  std::string repo;
  bool operator==(const UrlOptions&) const = default;
};
Command url_command();
[[nodiscard]] std::expected<UrlOptions, std::string> read_url(Matches& matches);
[[nodiscard]] Outcome run_url(CliContext& context, const UrlOptions& options, const Io& io);

// The remote URL of a repository of the context's project; the client is built
// first, so a missing credential is reported before a missing project.
[[nodiscard]] std::expected<std::string, CliError> remote_url_for_repo(const CliContext& context,
                                                                       std::string_view repo);

}  // namespace qm::cli::git
