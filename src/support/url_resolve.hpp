#pragma once

// Resolving a reference against a base URL (an http or https URL), as a browser does for
// a link: an absolute URL stands alone, "//host/p" keeps the scheme, "/p" keeps the
// origin, "?q" and "#f" keep the path, and anything else replaces the last path segment.

#include <optional>
#include <string_view>

#include "support/url.hpp"

namespace qm::support {

// Nothing when the result is not a URL.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

}  // namespace qm::support
