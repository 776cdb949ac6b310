#pragma once

// `qm login`: the device-code login with the project set-up offer.

#include <expected>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

struct LoginOptions {
  bool operator==(const LoginOptions&) const = default;
};

Command login_command();
[[nodiscard]] std::expected<LoginOptions, std::string> read_login(Matches& matches);
[[nodiscard]] Outcome run_login(CliContext& context, const LoginOptions& options, const Io& io);

}  // namespace qm::cli
