#pragma once

// Opens a URL in the user's browser by starting the first launcher program that exists.
// The URL is handed to the launcher as one argument of its own; no shell is involved, so
// nothing in the URL can change what runs.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace qm::support {

struct BrowserError {
  std::string message;

  std::string text() const { return message; }
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return nullptr; }
};

// True when running under the Windows Subsystem for Linux: the kernel release or version
// text names Microsoft or WSL.
bool is_wsl();
// The same test on the texts of /proc/sys/kernel/osrelease and /proc/version.
bool looks_like_wsl(std::string_view osrelease, std::string_view version);

// The launchers to try, in order, each as a program and its leading arguments:
// wslview (under WSL only), xdg-open, gio open, gnome-open, kde-open.
std::vector<std::vector<std::string>> browser_launchers(bool wsl);

struct BrowserOptions {
  // Overrides the WSL detection.
  std::optional<bool> wsl;
  // Directories searched for launchers, colon-separated; the PATH variable when empty.
  std::optional<std::string> search_path;
};

// Starts the first launcher that can be started, with the URL as its last argument and
// its standard streams on /dev/null, and waits for it. Succeeds when it exits with status
// 0; fails when it exits otherwise (later launchers are not tried) or when none can be
// started. A URL that could pass for an option or holds control characters is refused.
[[nodiscard]] std::expected<void, BrowserError> open_url(std::string_view url,
                                                         const BrowserOptions& options = {});

}  // namespace qm::support
