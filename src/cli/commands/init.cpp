/*
 * Settles a project root directory and hands it to configure_project. run_init takes the root from
 * one of three places: the directory option, detection without a question, or detection confirmed
 * at the terminal. A typed path goes through canonical_root, so it must exist, while a detected
 * root is used as it was found.
 */
#include "cli/commands/init.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "cli/auth/project_setup.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/project_root.hpp"
#include "support/term/prompt.hpp"

namespace qm::cli {

namespace fs = std::filesystem;

namespace {

// The system's resolution, so that its error is the one reported ("" is ENOENT there).
std::expected<fs::path, CliError> canonical_root(const fs::path& path) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free
  // once the path has copied it.
  char* resolved = ::realpath(path.c_str(), nullptr);
  // The system's error is picked up at once, before another call can overwrite it.
  if (resolved == nullptr) return std::unexpected(CliError(support::IoError::last()));
  fs::path root(resolved);
  std::free(resolved);
  return root;
}

}  // namespace

Command init_command() {
  using namespace grammar;
  return Command("init")
      .group(ArgGroup{"Init", {"directory", "no_confirm"}})
      .arg(option("directory", "directory", 'd', "Project directory (default: auto-detect)"))
      .arg(flag("no_confirm", "no-confirm", 'y', "Skip confirmation of detected project directory"))
      .about("Initialize QuillMarsh configuration for this project");
}

std::expected<InitOptions, std::string> read_init(Matches& matches) {
  return InitOptions{matches.get<std::string>("directory"), matches.flag("no_confirm")};
}

Outcome run_init(CliContext& ctx, const InitOptions& options, const Io& io) {
  const auto& directory = options.directory;
  const bool no_confirm = options.no_confirm;
  fs::path root;
  // A named directory wins over no_confirm, so with both given nothing is detected.
  if (directory) {
    auto canonical = canonical_root(*directory);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    root = std::move(*canonical);
    io.note(fmt::format("using specified directory: {}\n", root.string()));
  } else if (no_confirm) {
    root = detect_project_root();
    io.note(fmt::format("using project root: {} ({})\n", root.string(), project_root_reason(root)));
  } else {
    root = detect_project_root();
    io.note(fmt::format("Detected project root: {}\nReason: {}\n", root.string(),
                        project_root_reason(root)));
    // A cancel of either question ends init, with 1 whatever follows.
    const support::PromptTerminal ends_on_cancel{.cancel_ends_run = true};
    auto correct = support::confirm("Is this correct?", true, ends_on_cancel);
    // This tests whether the question was answered at all; the answer itself is *correct, tested
    // below.
    if (!correct) {
      if (correct.error().kind == support::PromptError::Kind::NotATerminal) {
        io.note(
            "qm init needs a terminal to confirm the project root; use --no-confirm to take the "
            "detected root, or --directory DIR to name it\n");
      }
      // Each failure of the question ends as a cancel; a missing terminal only adds the note
      // above.
      return std::unexpected(CliError::cancelled());
    }
    if (!*correct) {
      auto answer =
          support::input("Enter project root directory", root.string(), {}, ends_on_cancel);
      if (!answer) return std::unexpected(CliError::cancelled());
      // An empty answer falls back to the detected root. A relative answer is resolved by realpath
      // against the current directory, and one that does not exist ends init with the system's
      // error.
      auto canonical = canonical_root(answer->empty() ? root : fs::path(*answer));
      if (!canonical) return std::unexpected(std::move(canonical.error()));
      root = std::move(*canonical);
    }
  }
  auto chosen = configure_project(ctx, root, io, support::PromptTerminal{.cancel_ends_run = true});
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return {};
}

}  // namespace qm::cli
