#pragma once

// Resolving a reference against a base URL (an http or https URL), as a browser does for
// a link: an absolute URL stands alone, "//host/p" keeps the scheme, "/p" keeps the
// origin, "?q" and "#f" keep the path, and anything else replaces the last path segment.
// A reference that starts with a scheme is never read as a path: it is an absolute URL,
// or (with the base's special scheme and no "//") a reference after that scheme.

#include <expected>
#include <string>
#include <string_view>

#include "support/net/url.hpp"

namespace qm::support {

// The URL parser's reason when the result is not a URL.
[[nodiscard]] std::expected<Url, std::string> resolve_url(const Url& base,
                                                          std::string_view reference);

}  // namespace qm::support
