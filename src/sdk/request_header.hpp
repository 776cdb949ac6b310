#pragma once

// The check behind every request builder's headers, so that the client library's builder and
// the command line's pending requests refuse the same headers with the same error.

#include <optional>
#include <string_view>

#include "support/net/http_error.hpp"

namespace qm::sdk {

// The `Builder` error a request carries until it is built or sent, for a name that is not an
// HTTP token or a value with control bytes; none when the header can be sent.
std::optional<support::HttpError> header_error(std::string_view name, std::string_view value);

}  // namespace qm::sdk
