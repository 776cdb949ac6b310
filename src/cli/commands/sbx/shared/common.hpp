#pragma once

// Text helpers that the sandbox command files share.

#include <string_view>

#include "support/text/text.hpp"

namespace qm::cli {

// Removes Unicode white space (as UTF-8) from both ends.
using support::trim_unicode_space;

}  // namespace qm::cli
