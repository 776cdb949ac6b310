#pragma once

// The process environment, read where a caller hands in no lookup of its own.

#include <optional>
#include <string>
#include <string_view>

namespace qm::support {

std::optional<std::string> process_env(std::string_view name);

}  // namespace qm::support
