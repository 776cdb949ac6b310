/*
 * Renders an HTTP error as one debug line, appending the cause's own debug text when there is one.
 */
#include "support/net/http_error.hpp"

#include <fmt/format.h>

namespace qm::support {

std::string HttpError::debug() const {
  // Indexed by the numeric value of `kind`, so the order must follow `Kind`.
  static constexpr const char* kNames[] = {"Builder",  "Connect", "Timeout", "Request",
                                           "Redirect", "Body",    "Decode"};
  std::string out = fmt::format("HttpError {{ kind: {}, message: {}",
                                kNames[static_cast<int>(kind)], debug_quote(message));
  if (cause) out += fmt::format(", source: {}", cause->debug);
  return out + " }";
}

}  // namespace qm::support
