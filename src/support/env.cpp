/*
 * Supplies the two stock lookups: the process's own variables, and none at all.
 */
#include "support/env.hpp"

#include <cstdlib>

namespace qm::support {

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminating null, which a view may lack.
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> empty_env(std::string_view) {
  return std::nullopt;
}

}  // namespace qm::support
