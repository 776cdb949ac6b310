#include "support/browser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/fs/fd_io.hpp"
#include "support/process.hpp"
#include "support/text/ascii.hpp"

namespace qm::support {
namespace {

// The start of one of the kernel's own short texts (/proc/version): the one reader refuses
// kernel files, whose size says nothing of what they hold, so this reads at most 4 KiB of
// its own, never waiting.
std::string read_kernel_text(const char* path) {
  constexpr std::size_t kMost = 4096;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return {};
  std::string text(kMost, '\0');
  std::size_t got = 0;
  while (got < kMost) {
    auto n = read_some(fd.get(), text.data() + got, kMost - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  text.resize(got);
  return text;
}

using ascii::lower;

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The full path of `program` in the search path. A name with a slash is taken as it is.
std::optional<std::string> find_program(const std::string& program, std::string_view search) {
  if (program.find('/') != std::string::npos) {
    return is_executable_file(program) ? std::optional(program) : std::nullopt;
  }
  while (true) {
    const std::size_t colon = search.find(':');
    std::string dir(search.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string BrowserError::debug() const {
  return fmt::format("BrowserError {{ message: {} }}", debug_quote(message));
}

bool looks_like_wsl(std::string_view osrelease, std::string_view version) {
  for (std::string_view text : {osrelease, version}) {
    const std::string l = lower(text);
    if (l.find("microsoft") != std::string::npos || l.find("wsl") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool is_wsl() {
  return looks_like_wsl(read_kernel_text("/proc/sys/kernel/osrelease"),
                        read_kernel_text("/proc/version"));
}

std::vector<std::vector<std::string>> browser_launchers(bool wsl) {
  std::vector<std::vector<std::string>> out;
  if (wsl) out.push_back({"wslview"});
  out.push_back({"xdg-open"});
  out.push_back({"gio", "open"});
  out.push_back({"gnome-open"});
  out.push_back({"kde-open"});
  return out;
}

std::expected<void, BrowserError> open_url(std::string_view url, const BrowserOptions& options) {
  // A launcher would read a leading "-" as an option of its own.
  if (url.empty() || url.front() == '-') {
    return std::unexpected(BrowserError{fmt::format("refusing to open URL '{}'", url)});
  }
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) {
      return std::unexpected(BrowserError{"refusing to open a URL with control characters"});
    }
  }
  std::string search;
  if (options.search_path) {
    search = *options.search_path;
  } else if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    search = "/usr/local/bin:/usr/bin:/bin";
  }
  const bool wsl = options.wsl.value_or(is_wsl());
  for (const auto& launcher : browser_launchers(wsl)) {
    const auto path = find_program(launcher.front(), search);
    if (!path) continue;
    ProcessSpec spec;
    spec.program = *path;
    spec.argv0 = launcher.front();
    spec.args.assign(launcher.begin() + 1, launcher.end());
    spec.args.emplace_back(url);
    spec.in = spec.out = spec.err = Stdio::null();
    // The browser it starts is the user's from then on, not to be stopped with it, and keeps
    // the user's limit on core files.
    spec.own_group = false;
    spec.core_files = true;
    auto child = spawn(spec);
    if (!child) continue;
    auto status = child->wait();
    if (status && status->success()) return {};
    if (status && status->code) {
      return std::unexpected(
          BrowserError{fmt::format("{} exited with status {}", launcher.front(), *status->code)});
    }
    return std::unexpected(BrowserError{fmt::format("{} did not exit normally", launcher.front())});
  }
  return std::unexpected(BrowserError{"no program to open a web browser was found"});
}

}  // namespace qm::support
