#pragma once

#include <string_view>

// Built-in addresses of the client library, shared with the command line.
namespace qm::sdk {

// The hosted sandbox service (control plane and proxy), used when no local or derived
// address applies.
inline constexpr std::string_view kDefaultSandboxProxyUrl = "https://sandbox.quillmarsh.com";

}  // namespace qm::sdk
