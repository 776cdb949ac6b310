#pragma once

// The resolve-then-send step of the commands that act on one sandbox through the control
// plane: the run's client and the sandbox's URL are settled first (a bad identifier is refused
// before anything is sent), then the request goes out and only a 2xx reply counts.

#include <expected>
#include <string>
#include <string_view>

#include "cli/context.hpp"
#include "cli/error.hpp"
#include "cli/http_client.hpp"
#include "support/net/http.hpp"

namespace qm::cli::sbx {

struct SandboxRequest {
  support::HttpClient client;
  PendingRequest request;

  // A JSON body with its Content-Type.
  void json_body(std::string text);
  // Sends the request (once: it is moved out); the client stays for later requests. A refused
  // reply is the `Other` error "{failure_text} (HTTP {status}): {body}".
  [[nodiscard]] std::expected<support::Response, CliError> send(std::string_view failure_text);
};

// `method` on "sandboxes/{identifier}" (or ".../{action}") of the control plane.
[[nodiscard]] std::expected<SandboxRequest, CliError> sandbox_request(const CliContext& context,
                                                                      std::string method,
                                                                      std::string_view identifier,
                                                                      std::string_view action = {});

}  // namespace qm::cli::sbx
