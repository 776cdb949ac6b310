#pragma once

// JSON written in one line, for request bodies, documents and tokens.

#include <nlohmann/json.hpp>
#include <string>

namespace qm::support {

// No white space; a string that is not valid UTF-8 has its bad bytes written as U+FFFD instead
// of failing, so a value read from elsewhere can always be sent.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace qm::support
