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

// JSON text as standard output takes it: on a terminal the characters that would show as
// something else than themselves (support::escape_json_for_terminal) are written as \u escapes,
// the same values; elsewhere the text as it is.
std::string json_for_output(std::string text, bool terminal);

// JSON text (pretty_json's, or a line of it) on standard output, as json_for_output.
[[nodiscard]] Outcome print_json_text(const Io& io, std::string text);

// pretty_json on standard output.
[[nodiscard]] Outcome print_json(const Io& io, const nlohmann::json& value);
[[nodiscard]] Outcome print_json(const Io& io, const nlohmann::ordered_json& value);

}  // namespace qm::cli
