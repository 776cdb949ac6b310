#pragma once

// `qm new NAME`: a directory named after the application's Python identifier with an
// example module and a README.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "cli/error.hpp"

namespace qm::cli::app {

// The documentation base address written into the README and the closing hint.
inline constexpr std::string_view kDocsBaseUrl = "https://docs.quillmarsh.com";

// Spaces and hyphens become underscores, an underscore goes before every upper-case
// character but the first, the whole is lower-cased, runs of underscores are merged and
// underscores at both ends removed.
std::string to_python_identifier(std::string_view name);

std::string module_text(std::string_view identifier);
std::string readme_text(std::string_view name, std::string_view identifier,
                        std::string_view api_base, std::string_view docs_base);

// Whether `held` is what a run for `identifier` writes into README.md, whole or cut short: its
// title is a name that gives the identifier, or, cut within the title, the start of one.
bool is_readme_of(std::string_view held, std::string_view identifier);

// Progress goes to `err` (standard error). Refuses, without `force`, when the module or the
// README exists already.
[[nodiscard]] std::expected<void, CliError> create_application(
    std::string_view name, bool force, const std::function<void(std::string_view)>& err);

}  // namespace qm::cli::app
