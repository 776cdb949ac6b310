#pragma once

// Text helpers that the sandbox command files share.

#include <string_view>

namespace qm::cli {

// Removes Unicode white space (as UTF-8) from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qm::cli
