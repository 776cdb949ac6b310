#pragma once

#include <string_view>

// Built-in values that the program chooses for itself, kept in one place.
namespace qm::cli {

#ifndef QM_VERSION
#define QM_VERSION "0.5.57"
#endif
inline constexpr std::string_view kVersion = QM_VERSION;

}  // namespace qm::cli
