#pragma once

// JSON as the commands print it. Values come from replies and user input, so text that is
// not UTF-8 is replaced (U+FFFD) rather than thrown on.

#include <nlohmann/json.hpp>
#include <string>

#include "cli/command.hpp"

namespace qm::cli {

// Two-space indentation and a closing line feed.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

// pretty_json on standard output.
[[nodiscard]] Outcome print_json(const Io& io, const nlohmann::json& value);
[[nodiscard]] Outcome print_json(const Io& io, const nlohmann::ordered_json& value);

}  // namespace qm::cli
