#pragma once

// Guessing the project root from markers in the current directory and its ancestors.

#include <filesystem>
#include <string_view>

namespace qm::cli {

// The first directory, from the canonical current directory upwards, holding
// .quillmarsh/config.toml; else the first holding a .git directory; else the first holding
// pyproject.toml, setup.py, setup.cfg or requirements.txt; else the start itself.
std::filesystem::path detect_project_root();
std::filesystem::path detect_project_root_from(const std::filesystem::path& start);

// The one-line reason shown beside a root, from the markers in that directory only.
std::string_view project_root_reason(const std::filesystem::path& root);

}  // namespace qm::cli
