#pragma once

// `qm init`: settles the project root and binds it to an organization and a project by
// writing .quillmarsh/config.toml into it.

#include <expected>
#include <optional>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct InitOptions {
  std::optional<std::string> directory;
  bool no_confirm = false;
  bool operator==(const InitOptions&) const = default;
};

Command init_command();
[[nodiscard]] std::expected<InitOptions, std::string> read_init(Matches& matches);
// `directory` as typed (--directory), else the detected root, confirmed at the terminal
// unless `no_confirm`.
[[nodiscard]] Outcome run_init(CliContext& context, const InitOptions& options, const Io& io);

}  // namespace qm::cli
