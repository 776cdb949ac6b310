#pragma once

// Environment variables read through a lookup, so that code handed one never touches the
// process's own: the process environment for the program, a fixed table in a test.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::support {

// The value of a variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read where a caller hands in no lookup of its own.
std::optional<std::string> process_env(std::string_view name);

// An environment in which no variable is set.
std::optional<std::string> empty_env(std::string_view name);

}  // namespace qm::support
