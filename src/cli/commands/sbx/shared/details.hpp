#pragma once

// The text of `qm sbx describe`: the aligned detail lines of a sandbox record (live or
// archived) and the OpenSSH client block that reaches it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/commands/sbx/shared/values.hpp"

namespace qm::cli::sbx {

// The detail lines; an archived record adds its "Archived:" line. Each value is escaped as one
// field (`escape_field`), so that a record's text cannot add lines of its own.
std::string sandbox_details_text(const nlohmann::json& record, bool archived, Timestamp now);

// The SSH block, which users paste into ~/.ssh/config. Every value in it is a word an ssh
// config reads as that word alone (`ssh_config_word`): the host alias is made from the name
// only where the name is one, else from the sandbox ID; where the ID is not one either, the
// block is left out and one line says why.
std::string ssh_config_text(const nlohmann::json& record);

// Letters, digits, '.', '_' and '-' only: no white space, quote, backslash, comment sign,
// pattern character ('*', '?', '!', ',') or token ('%', '$') that ssh would read otherwise.
bool ssh_config_word(std::string_view text);

}  // namespace qm::cli::sbx
