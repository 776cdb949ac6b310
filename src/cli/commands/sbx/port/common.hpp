#pragma once

// What `qm sbx port` ls, expose and rm share: the sandbox's record and the port update.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

// The sandbox's record as untyped JSON.
[[nodiscard]] std::expected<nlohmann::json, CliError> get_sandbox_json(CliContext& context,
                                                                       std::string_view identifier);

// Reads the record, decides the change and, when one is needed, sends it and prints the
// ports of the updated record.
[[nodiscard]] Outcome change_ports(CliContext& context, const Io& io, const std::string& identifier,
                                   const std::vector<std::uint16_t>& given, bool expose);

// The ports positional of expose and rm.
support::args::Arg ports_arg(std::string help);

}  // namespace qm::cli::sbx
