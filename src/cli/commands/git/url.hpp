#pragma once

// `qm git url`: a repository's Git remote URL.

#include <expected>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace qm::cli::git {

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
