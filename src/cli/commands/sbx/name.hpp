#pragma once

// `qm sbx name`: sets or changes the name of a sandbox.

#include <expected>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct NameOptions {
  std::string sandbox_id;
  std::string new_name;
  bool operator==(const NameOptions&) const = default;
};

Command name_command();
[[nodiscard]] std::expected<NameOptions, std::string> read_name(Matches& matches);
[[nodiscard]] Outcome run_name(CliContext& context, const NameOptions& options, const Io& io);

// The lines printed on standard error after a rename in a terminal.
std::string renamed_message(std::string_view sandbox_id, std::string_view new_name);

}  // namespace qm::cli::sbx
