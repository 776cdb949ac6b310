/*
 * Finds a project's root by walking from a start directory to its ancestors, once for each kind of
 * marker, and words the reason for a given root. Both parts use the same marker checks, but the
 * reason looks at one directory and does not know which walk chose it.
 */
#include "cli/project_root.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <system_error>

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

// project_root_reason repeats these names by hand; one added only here would be found, yet
// reported as no marker.
constexpr std::array<std::string_view, 4> kPythonMarkers = {"pyproject.toml", "setup.py",
                                                            "setup.cfg", "requirements.txt"};

// Existence after following links; any error counts as missing.
bool marker_exists(const fs::path& p) {
  struct stat st;
  // Only existence counts, so a directory with a marker's name passes too.
  return ::stat(p.c_str(), &st) == 0;
}

// A .git file (linked work trees, submodules) is not a repository root here.
bool git_dir(const fs::path& dir) {
  struct stat st;
  return ::stat((dir / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool settings_file(const fs::path& dir) {
  return marker_exists(dir / ".quillmarsh" / "config.toml");
}

bool python_marker(const fs::path& dir) {
  for (auto m : kPythonMarkers) {
    if (marker_exists(dir / m)) return true;
  }
  return false;
}

template <typename Test>
std::optional<fs::path> walk_up(const fs::path& start, Test test) {
  for (fs::path dir = start;;) {
    if (test(dir)) return dir;
    fs::path parent = dir.parent_path();
    // The parent of "/" is "/" itself, and a relative path such as "src" ends in an empty parent;
    // either stops the walk.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

}  // namespace

fs::path detect_project_root_from(const fs::path& given) {
  std::error_code ec;
  fs::path start = fs::canonical(given, ec);
  if (ec) start = given;
  // Kind outranks nearness: with /a/.git and /a/b/setup.py, a start of /a/b gives /a.
  for (auto test : {settings_file, git_dir, python_marker}) {
    if (auto found = walk_up(start, test)) return *found;
  }
  return start;
}

fs::path detect_project_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return detect_project_root_from(ec ? fs::path(".") : cwd);
}

std::string_view project_root_reason(const fs::path& root) {
  if (settings_file(root)) return "Found existing .quillmarsh/config.toml";
  if (git_dir(root)) return "Found .git directory";
  if (marker_exists(root / "pyproject.toml")) return "Found pyproject.toml";
  if (marker_exists(root / "setup.py")) return "Found setup.py";
  if (marker_exists(root / "setup.cfg")) return "Found setup.cfg";
  if (marker_exists(root / "requirements.txt")) return "Found requirements.txt";
  return "Using current directory (no project markers found)";
}

}  // namespace qm::cli
