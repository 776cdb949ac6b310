#include "cli/app/scaffold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "cli/defaults.hpp"
#include "support/crypto.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/fd_io.hpp"
#include "support/fs/file_lock.hpp"
#include "support/fs/made_folder.hpp"
#include "support/fs/read_file.hpp"
#include "support/interrupt.hpp"
#include "support/text/text.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::app {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 35> kKeywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

constexpr std::string_view kModuleTemplate =
    R"(from quillmarsh.applications import application, function


@application()
@function(description="A simple Quillmarsh application")
def {function_name}(name: str) -> str:
    """
    A simple greeting application.

    This is the entrypoint function for your application. It demonstrates
    the basic structure of a Quillmarsh application.

    Args:
        name: The name to greet

    Returns:
        A greeting message
    """
    return f"Hello, {name}!"
)";

constexpr std::string_view kReadmeTemplate = R"(# {app_name}

A Quillmarsh application created with `qm app new`.

## Quick Start

### 1. Deploy to Quillmarsh

Deploy your application to make it available via HTTP:

```bash
qm app deploy {filename}
```

### 2. Call Your Application

Once deployed, call it using curl or the Python SDK:

**Using curl:**
```bash
curl {api_base}/applications/{function_name} \
  -H "Authorization: Bearer $QUILLMARSH_API_KEY" \
  --json '"World"'
```

**Using Python SDK:**
```python
from quillmarsh.applications import run_application
from {module_name} import {function_name}

request = run_application({function_name}, 'World', remote=True)
output = request.output()
print(output)
```

## Next Steps

**Customize Your Application:**
- Modify the `{function_name}()` function to process your data
- Add more `@function()` decorated functions for complex workflows
- Update the description in the `@function()` decorator

**Learn More:**
- [Programming Guide]({docs_base}/applications/compute) - Customize compute resources
- [Dependency Management]({docs_base}/applications/images) - Add packages
- [Parallel Processing]({docs_base}/applications/map-reduce) - Scale with map-reduce
- [Complete Documentation]({docs_base})
)";

using support::replace_all;

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(support::decode_utf8(s, pos));
  return out;
}

bool is_name_character(char32_t c) {
  return support::is_alphabetic(c) || support::is_numeric(c) || c == ' ' || c == '-' || c == '_';
}

bool all_name_characters(std::string_view text) {
  return std::ranges::all_of(code_points(text), is_name_character);
}

// Steps 1 to 4 of the identifier rule: every underscore it will have but those at its ends.
std::string underscored_lower(std::string_view name) {
  std::string step1(name);
  for (char& c : step1)
    if (c == ' ' || c == '-') c = '_';
  std::string step2;
  bool first = true;
  for (char32_t c : code_points(step1)) {
    if (!first && support::is_uppercase(c)) step2 += '_';
    support::append_utf8(step2, c);
    first = false;
  }
  std::string s = support::to_lower(step2);
  while (s.find("__") != std::string::npos) s = replace_all(s, "__", "_");
  return s;
}

// The code points whose UTF-8 form begins with `bytes`, the start of one character cut short.
std::vector<char32_t> completions_of(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0xC2 || lead > 0xF4) return {};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (bytes.size() >= length) return {};
  const std::size_t missing = length - bytes.size();
  std::vector<char32_t> found;
  std::string sequence(bytes);
  sequence.resize(length);
  for (std::uint32_t n = 0; n < (1U << (6 * missing)); ++n) {
    for (std::size_t i = 0; i < missing; ++i)
      sequence[length - 1 - i] = static_cast<char>(0x80 | ((n >> (6 * i)) & 0x3F));
    if (!support::is_valid_utf8(sequence)) continue;
    std::size_t pos = 0;
    found.push_back(support::decode_utf8(sequence, pos));
  }
  return found;
}

// Whether `cut`, a title cut short (perhaps within a character), begins a name that gives
// `identifier`: what the identifier rule makes of it so far, but for the underscores it would
// drop at the end, must begin the identifier. Each character adds to what the rule makes of the
// ones before and changes nothing of it (an underscore goes before a capital sigma, so it is
// never final), so a start that does not begin the identifier never will.
bool begins_a_name_of(std::string_view cut, std::string_view identifier) {
  const std::string_view whole = cut.substr(0, support::utf8_valid_up_to(cut));
  if (!all_name_characters(whole)) return false;
  std::string so_far = underscored_lower(whole);
  so_far.erase(0, std::min(so_far.find_first_not_of('_'), so_far.size()));
  if (!identifier.starts_with(so_far)) {
    // Underscores at the end are dropped when no character follows them.
    while (so_far.ends_with('_')) so_far.pop_back();
    return whole.size() == cut.size() && so_far == identifier;
  }
  if (whole.size() == cut.size()) return true;
  // Cut within a character, which is none of the separators: one of the characters its first
  // bytes begin must carry on the identifier where it stands.
  const std::string_view next = identifier.substr(so_far.size());
  if (next.empty()) return false;
  const bool joined = so_far.empty() || so_far.ends_with('_');
  for (char32_t c : completions_of(cut.substr(whole.size()))) {
    if (!is_name_character(c)) continue;
    std::string added = support::is_uppercase(c) && !whole.empty() && !joined ? "_" : "";
    std::string character;
    support::append_utf8(character, c);
    added += support::to_lower(character);
    if (next.starts_with(added)) return true;
  }
  return false;
}

// Whether `held` is a README that a run writes for `identifier`, whole or cut short: its title
// is a name that gives this identifier (runs for "My App" and for "my-app" build in folders of
// one name), or the start of one, and the rest is `rest`, this run's text after its title line.
bool is_readme_of(std::string_view held, std::string_view identifier, std::string_view rest) {
  constexpr std::string_view kTitle = "# ";
  if (held.size() <= kTitle.size()) return kTitle.starts_with(held);
  if (!held.starts_with(kTitle)) return false;
  held.remove_prefix(kTitle.size());
  const auto end = held.find('\n');
  if (end == std::string_view::npos) return begins_a_name_of(held, identifier);
  const std::string_view title = held.substr(0, end);
  return all_name_characters(title) && to_python_identifier(title) == identifier &&
         rest.starts_with(held.substr(end + 1));
}

// The files a run writes into the folder it builds the application in.
std::vector<support::MadeFile> made_files(const std::string& identifier,
                                          const std::string& file_name, const std::string& module,
                                          const std::string& readme) {
  const std::string_view rest = std::string_view(readme).substr(readme.find('\n') + 1);
  // A title as long as a command-line argument can be.
  constexpr std::size_t kLongestTitle = 128 * 1024;
  return {
      {file_name, module.size(),
       [&module](std::string_view held) { return module.starts_with(held); }},
      {"README.md", rest.size() + kLongestTitle,
       [&identifier, rest](std::string_view held) { return is_readme_of(held, identifier, rest); }},
  };
}

bool path_has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The error with the path it happened at in front of its text; the code is kept.
CliError at_path(const fs::path& path, support::IoError error) {
  const std::string text = error.text();
  error.message = fmt::format("{}: {}", path.string(), text);
  return CliError(std::move(error));
}

// A new file in place of whatever is there, a link included, so that a link planted in the
// directory cannot lead the write elsewhere; the mode a plain creation would give. Nothing is
// at the path until `commit`.
std::expected<support::StreamingFileWriter, CliError> write_whole(const fs::path& path,
                                                                  std::string_view text) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto file = support::StreamingFileWriter::replace(path, 0666 & ~mask);
  if (!file) return std::unexpected(at_path(path, std::move(file.error())));
  if (auto w = file->write(text); !w) return std::unexpected(at_path(path, std::move(w.error())));
  return std::move(*file);
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Runs `create` under the umask `mask` and puts the umask back, errno as `create` left it (the
// umask is the process's: nothing else of this command creates files meanwhile).
template <class Create>
auto under_umask(mode_t mask, Create&& create) {
  const mode_t old = ::umask(mask);
  auto result = create();
  ::umask(old);
  return result;
}

// Whether the README there holds exactly what this run would write: one left by a run killed
// before its module file appeared, which nothing is lost by writing again.
bool holds_exactly(const fs::path& path, std::string_view text) {
  auto held = support::read_file(path, text.size());
  return held && *held == text;
}

// ".{identifier}.qm-" and eight hexadecimal digits: the folder a run builds the application in.
bool is_build_folder_name(std::string_view entry, std::string_view identifier) {
  const std::string prefix = fmt::format(".{}.qm-", identifier);
  if (entry.size() != prefix.size() + 8 || !entry.starts_with(prefix)) return false;
  for (char c : entry.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "Note: left {path}, {what}: {why}", without a line end.
std::string left_line(const fs::path& path, std::string_view what,
                      const support::KeptFolder& kept) {
  const std::string entry = support::escape_field(kept.entry);
  std::string why;
  using Why = support::KeptFolder::Why;
  switch (kept.why) {
    case Why::NotOurs:
      why = "it is not a folder of yours";
      break;
    case Why::ForeignEntry:
      why = fmt::format("it holds {}, which qm new does not write", entry);
      break;
    case Why::NotAFile:
      why = fmt::format("its {} is not a file qm new wrote", entry);
      break;
    case Why::ForeignContent:
      why = fmt::format("its {} holds what qm new does not write", entry);
      break;
    case Why::Unreadable:
      why = kept.entry.empty() ? fmt::format("it cannot be read: {}", kept.error.text())
                               : fmt::format("its {} cannot be read: {}", entry, kept.error.text());
      break;
    case Why::Changed:
      why = kept.entry.empty() ? std::string("it was renamed while being removed")
                               : fmt::format("its {} changed while being removed", entry);
      break;
    case Why::Failed:
      why = kept.entry.empty()
                ? fmt::format("it cannot be removed: {}", kept.error.text())
                : fmt::format("its {} cannot be removed: {}", entry, kept.error.text());
      break;
  }
  return fmt::format("Note: left {}, {}: {}", support::escape_field(path.string()), what, why);
}

constexpr std::string_view kAbandoned = "named like the folder of an interrupted qm new";

// Whether the folder open at `dir_fd` holds no entry.
std::expected<bool, support::IoError> holds_nothing(int dir_fd) {
  support::UniqueFd listing_fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd.valid()) return std::unexpected(support::IoError::last());
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd.get()), ::closedir);
  if (!listing) return std::unexpected(support::IoError::last());
  listing_fd.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(support::IoError::last());
      return true;
    }
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
      return false;
  }
}

// The build folder this run has just made, open to be filled: it has the owner's bits whatever
// the umask (see `BuildFolder::make`) and gets its final mode once it is full. It is found by its
// name again, which anyone who may rename entries beside it can give another folder meanwhile (a
// folder of the user's), or another run's clean-up can take away: only an empty folder of the
// running user's that the owner may fill as it is is taken, which holds nothing to lose;
// anything else is left as it is and is EEXIST, a name that leads nowhere ENOENT.
std::expected<support::UniqueFd, support::IoError> open_build_folder(int parent_fd,
                                                                     const std::string& name) {
  // A descriptor that needs no permission on the folder itself.
  support::UniqueFd path(
      ::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!path.valid() && (errno == ENOTDIR || errno == ELOOP))  // a link or a file
    return std::unexpected(support::IoError::from_errno(EEXIST));
  struct stat st {};
  if (!path.valid() || ::fstat(path.get(), &st) != 0)
    return std::unexpected(support::IoError::last());
  // Another user's (root could write in any), or one whose mode keeps its owner out.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0700) != 0700)
    return std::unexpected(support::IoError::from_errno(EEXIST));
  support::UniqueFd dir(::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(support::IoError::last());
  auto empty = holds_nothing(dir.get());
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (!*empty) return std::unexpected(support::IoError::from_errno(EEXIST));
  return dir;
}

// A folder named like a build folder, left by a run killed outright (SIGKILL, a crash) or put
// there by anyone who may rename entries beside the application: removed only when it is the
// user's, no run holds it, and it holds nothing but what a run writes (checked and removed
// through its descriptor); otherwise the line that says what was left. Another user's folder, a
// link or a file under such a name is no run's of this user's and is passed over without a word.
// It is looked into only as its mode lets its owner: a run's folder keeps the owner's read and
// search bits for as long as it has such a name (see `build_new_directory`), so one without them
// is no run's, or another program's doing, and is left with its mode as it is. Its mode changes
// only once it is known to be a killed run's, to be emptied (see `remove_made_folder`).
std::optional<std::string> clear_abandoned_build(int parent_fd, const fs::path& parent,
                                                 const std::string& name,
                                                 std::span<const support::MadeFile> files) {
  support::UniqueFd path(
      ::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!path.valid() || ::fstat(path.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  const auto note = [&](const support::KeptFolder& kept) {
    return left_line(parent / name, kAbandoned, kept);
  };
  support::UniqueFd dir(::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return note({support::KeptFolder::Why::Unreadable, {}, support::IoError::last()});
  // A run holds a lock on its folder from before it writes a byte there to its end, so one that
  // can be locked here has no run left.
  auto alone = support::try_lock_exclusive(dir.get());
  if (!alone || !*alone) return {};
  // A run renames its folder into place only while it holds the lock, so one that placed it
  // between the opening and the lock took the name with it, and the folder is an application
  // now: it is left alone, as is one whose name leads elsewhere. With the lock held here, no run
  // moves it any more.
  struct stat held {};
  struct stat named {};
  if (::fstat(dir.get(), &held) != 0 ||
      ::fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return {};
  if (auto gone = support::remove_made_folder(parent_fd, name, dir.get(), files); !gone)
    return note(gone.error());
  return {};
}

void clear_abandoned_builds(int parent_fd, const fs::path& parent, std::string_view identifier,
                            std::span<const support::MadeFile> files,
                            const std::function<void(std::string_view)>& err) {
  support::UniqueFd listing_fd(::openat(parent_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd.valid()) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd.get()), ::closedir);
  if (!listing) return;
  listing_fd.release();
  // Names first: removing entries while reading the listing could skip others.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_build_folder_name(entry->d_name, identifier)) names.emplace_back(entry->d_name);
  }
  listing.reset();
  if (names.empty()) return;
  // A folder being emptied has the owner's write bit lent and others' taken: an ending signal
  // waits until it is gone or has its mode back, and then nothing more is looked at.
  struct Turn {
    std::mutex mutex;
    bool closed = false;
  };
  auto turn = std::make_shared<Turn>();
  support::InterruptCleanup finish_first(
      [turn] {
        std::lock_guard lock(turn->mutex);
        turn->closed = true;
        return true;
      },
      std::string());
  for (const std::string& name : names) {
    std::optional<std::string> left;
    {
      std::unique_lock lock(turn->mutex);
      if (turn->closed) {
        lock.unlock();
        support::halt_if_interrupted();
        return;
      }
      left = clear_abandoned_build(parent_fd, parent, name, files);
    }
    // Outside the turn: a terminal nobody reads must not hold the signal's end back.
    if (left) err(*left + "\n");
  }
}

// The folder a run builds a new application directory in, beside it under a name of its own,
// until it is renamed into place. Should the run fail or be interrupted first, it goes, through
// the descriptor it was made with and only while it holds no more than the run wrote: a folder
// that someone swapped in under its name is never touched. Making, filling and placing it take
// turns with an interrupt's removal, so that the removal finds each file as it was written.
class BuildFolder {
 public:
  BuildFolder(int parent_fd, std::string name, fs::path shown,
              std::span<const support::MadeFile> files,
              const std::function<void(std::string_view)>& err)
      : state_(std::make_shared<State>()), err_(err) {
    state_->parent_fd = parent_fd;
    state_->name = std::move(name);
    state_->shown = std::move(shown);
    state_->files.assign(files.begin(), files.end());
    cleanup_ = std::make_unique<support::InterruptCleanup>(
        [state = state_] {
          std::lock_guard lock(state->mutex);
          state->closed = true;
          auto gone = state->remove_locked();
          if (!gone && state->cleanup) state->cleanup->set_failure_line(gone.error());
          return gone.has_value();
        },
        std::string());
    std::lock_guard lock(state_->mutex);
    state_->cleanup = cleanup_.get();
  }
  BuildFolder(const BuildFolder&) = delete;
  BuildFolder& operator=(const BuildFolder&) = delete;
  ~BuildFolder() {
    std::expected<void, std::string> gone;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      gone = state_->remove_locked();
    }
    cleanup_.reset();
    if (!gone) err_(gone.error() + "\n");
  }

  // Makes the folder (the owner's bits and no others, whatever the umask: a run killed at any
  // moment leaves one that the next can look into as it is) and opens it.
  std::expected<void, support::IoError> make() {
    auto lock = turn();
    if (!lock) return std::unexpected(support::IoError::from_errno(EINTR));
    const int made =
        under_umask(0, [&] { return ::mkdirat(state_->parent_fd, state_->name.c_str(), 0700); });
    if (made != 0) return std::unexpected(support::IoError::last());
    state_->made = true;
    auto dir = open_build_folder(state_->parent_fd, state_->name);
    if (!dir) {
      // Gone, or another folder under its name: nothing of this run's to remove by that name.
      const int code = dir.error().code.value();
      if (code == ENOENT || code == EEXIST) state_->made = false;
      return std::unexpected(std::move(dir.error()));
    }
    state_->dir = std::move(*dir);
    return {};
  }

  // Runs `step` on the open folder's descriptor.
  std::expected<void, CliError> fill(
      const std::function<std::expected<void, CliError>(int dir)>& step) {
    auto lock = turn();
    if (!lock || !state_->dir.valid())
      return std::unexpected(CliError(support::IoError::from_errno(EINTR)));
    return step(state_->dir.get());
  }

  // Runs `rename` on the open folder's descriptor; once it succeeds the folder is the
  // application directory and stays.
  bool place(const std::function<bool(int dir)>& rename) {
    auto lock = turn();
    if (!lock || !state_->dir.valid()) {
      errno = EINTR;
      return false;
    }
    state_->placed = rename(state_->dir.get());
    return state_->placed;
  }

 private:
  // The folder's lock for one step of the run, or none once an interrupt has begun: this
  // thread then waits for the end (the clean-up removes the folder), so that nothing more is
  // made or placed after the signal, whichever thread took it.
  std::unique_lock<std::mutex> turn() {
    support::halt_if_interrupted();
    std::unique_lock lock(state_->mutex);
    if (!state_->closed) return lock;
    lock.unlock();
    support::halt_if_interrupted();
    return {};
  }

  struct State {
    std::mutex mutex;
    int parent_fd = -1;
    std::string name;
    fs::path shown;
    std::vector<support::MadeFile> files;
    support::UniqueFd dir;
    bool made = false;
    bool placed = false;
    bool closed = false;
    support::InterruptCleanup* cleanup = nullptr;

    // Nothing, or the line (without a line end) that says what was left.
    std::expected<void, std::string> remove_locked() {
      if (!made || placed) return {};
      made = false;
      if (!dir.valid()) {
        // Made but never opened: only an empty folder goes by its name, which is all it can
        // hold (see remove_made_folder).
        if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
        return std::unexpected(left_line(
            shown, kBuilding, {support::KeptFolder::Why::Failed, {}, support::IoError::last()}));
      }
      // Until it is placed the folder keeps the owner's read and search bits, so it is checked
      // as it is (its write bit, which a umask of 277 takes, is lent only to empty it).
      auto gone = support::remove_made_folder(parent_fd, name, dir.get(), files);
      dir.reset();
      if (!gone) return std::unexpected(left_line(shown, kBuilding, gone.error()));
      return {};
    }
  };
  static constexpr std::string_view kBuilding = "the folder this run built the application in";

  std::shared_ptr<State> state_;
  const std::function<void(std::string_view)>& err_;
  std::unique_ptr<support::InterruptCleanup> cleanup_;
};

// The outcome of building a new application directory.
enum class Built { Done, Taken };

// Builds the application directory whole in a folder of its own beside it and renames that
// into place in one step, so that no run, however it ends, leaves a directory with one file
// and not the other: the directory appears complete or not at all. `Taken` when something
// took the name meanwhile; nothing of this run's is left then.
//
// The folder and its files end with the modes a plain creation gives them. Where those leave
// the owner able to read the files and list and search the folder, they are given before the
// rename, so that the directory appears with them. Where the umask takes those bits (777, 377),
// they are given right after it: until then the folder must stay open to the owner, so that the
// next run can tell a killed run's folder from another without changing its mode.
std::expected<Built, CliError> build_new_directory(
    const fs::path& app_dir, const std::vector<std::pair<std::string, std::string>>& texts,
    std::span<const support::MadeFile> files, const std::function<void(std::string_view)>& err) {
  const fs::path parent = support::directory_of(app_dir);
  const std::string name = app_dir.filename().string();
  support::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return std::unexpected(at_path(parent, support::IoError::last()));
  clear_abandoned_builds(parent_fd.get(), parent, name, files, err);
  const mode_t mask = current_umask();
  const mode_t folder_mode = 0777 & ~mask;
  const mode_t file_mode = 0666 & ~mask;
  const bool modes_before = (mask & 0500) == 0;

  for (int attempt = 0;; ++attempt) {
    const std::string build_name =
        fmt::format(".{}.qm-{}", name, support::hex_encode(support::random_bytes(4)));
    const fs::path build_path = parent / build_name;
    BuildFolder build(parent_fd.get(), build_name, build_path, files, err);
    if (auto made = build.make(); !made) {
      // The name was taken, or the folder made under it was (see open_build_folder).
      const int code = made.error().code.value();
      if ((code == EEXIST || code == ENOENT) && attempt < 8) continue;
      // Named as the directory asked for: the hidden name means nothing to the user.
      return std::unexpected(at_path(app_dir, std::move(made.error())));
    }
    // Held to the end, so that another run's clean-up leaves this folder alone; one that
    // removed it before the lock was taken leaves it with no name, and this run makes another.
    bool removed = false;
    auto locked = build.fill([&](int dir) -> std::expected<void, CliError> {
      if (auto held = support::lock_exclusive(dir); !held)
        return std::unexpected(at_path(build_path, std::move(held.error())));
      struct stat st {};
      if (::fstat(dir, &st) != 0)
        return std::unexpected(at_path(build_path, support::IoError::last()));
      removed = st.st_nlink == 0;
      return {};
    });
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (removed) {
      if (attempt < 8) continue;
      return std::unexpected(at_path(build_path, support::IoError::from_errno(ENOENT)));
    }
    std::vector<support::UniqueFd> written_files;
    for (const auto& [file_name, text] : texts) {
      const fs::path shown = app_dir / file_name;
      auto written = build.fill([&](int dir) -> std::expected<void, CliError> {
        // The mode a plain creation gives (0666 under the umask), or until the rename, the
        // owner's read and write bits.
        support::UniqueFd fd(under_umask(modes_before ? mask : mask & 077, [&] {
          return ::openat(dir, file_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }));
        if (!fd.valid()) return std::unexpected(at_path(shown, support::IoError::last()));
        if (auto w = support::write_all(fd.get(), text); !w)
          return std::unexpected(at_path(shown, std::move(w.error())));
        if (auto synced = support::sync_fd(fd.get()); !synced)
          return std::unexpected(at_path(shown, std::move(synced.error())));
        written_files.push_back(std::move(fd));
        return {};
      });
      if (!written) return std::unexpected(std::move(written.error()));
    }
    auto finished = build.fill([&](int dir) -> std::expected<void, CliError> {
      (void)support::sync_fd(dir);
      if (modes_before && ::fchmod(dir, folder_mode) != 0)
        return std::unexpected(at_path(build_path, support::IoError::last()));
      return {};
    });
    if (!finished) return std::unexpected(std::move(finished.error()));
    // In the same turn as the rename, so that an interrupt right after it still finds the
    // modes given.
    std::optional<support::IoError> mode_error;
    const bool placed = build.place([&](int dir) {
      if (::renameat2(parent_fd.get(), build_name.c_str(), parent_fd.get(), name.c_str(),
                      RENAME_NOREPLACE) != 0)
        return false;
      if (!modes_before) {
        for (const support::UniqueFd& fd : written_files) {
          if (::fchmod(fd.get(), file_mode) != 0 && !mode_error)
            mode_error = support::IoError::last();
        }
        if (::fchmod(dir, folder_mode) != 0 && !mode_error) mode_error = support::IoError::last();
      }
      return true;
    });
    if (!placed) {
      if (errno == EEXIST) return Built::Taken;
      return std::unexpected(at_path(app_dir, support::IoError::last()));
    }
    (void)support::sync_fd(parent_fd.get());
    if (mode_error) return std::unexpected(at_path(app_dir, std::move(*mode_error)));
    return Built::Done;
  }
}

}  // namespace

std::string to_python_identifier(std::string_view name) {
  const std::string s = underscored_lower(name);
  const auto b = s.find_first_not_of('_');
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of('_');
  return s.substr(b, e - b + 1);
}

bool is_readme_of(std::string_view held, std::string_view identifier) {
  const std::string readme = readme_text("", identifier, kDefaultApiUrl, kDocsBaseUrl);
  return is_readme_of(held, identifier, std::string_view(readme).substr(readme.find('\n') + 1));
}

std::string module_text(std::string_view identifier) {
  return replace_all(std::string(kModuleTemplate), "{function_name}", identifier);
}

std::string readme_text(std::string_view name, std::string_view identifier,
                        std::string_view api_base, std::string_view docs_base) {
  std::string text = replace_all(std::string(kReadmeTemplate), "{api_base}", api_base);
  text = replace_all(std::move(text), "{docs_base}", docs_base);
  text = replace_all(std::move(text), "{app_name}", name);
  text = replace_all(std::move(text), "{function_name}", identifier);
  text = replace_all(std::move(text), "{filename}", fmt::format("{}.py", identifier));
  return replace_all(std::move(text), "{module_name}", identifier);
}

std::expected<void, CliError> create_application(std::string_view name, bool force,
                                                 const std::function<void(std::string_view)>& err) {
  if (name.empty()) return std::unexpected(CliError::usage("application name cannot be empty"));
  if (!all_name_characters(name)) {
    return std::unexpected(CliError::usage(
        "application name can only contain letters, numbers, hyphens, underscores, and spaces"));
  }
  const std::string identifier = to_python_identifier(name);
  if (identifier.empty())
    return std::unexpected(CliError::usage("application name resolves to empty string"));
  const auto cps = code_points(identifier);
  if (!(support::is_alphabetic(cps[0]) || cps[0] == '_')) {
    return std::unexpected(CliError::usage(fmt::format(
        "'{}' is not a valid Python identifier. names must start with a letter or underscore.",
        identifier)));
  }
  for (char32_t c : cps) {
    if (!(support::is_alphabetic(c) || support::is_numeric(c) || c == '_')) {
      return std::unexpected(
          CliError::usage(fmt::format("'{}' is not a valid Python identifier.", identifier)));
    }
  }
  for (auto kw : kKeywords) {
    if (identifier == kw) {
      return std::unexpected(CliError::usage(fmt::format(
          "'{}' is a Python keyword and cannot be used as an application name", identifier)));
    }
  }

  const std::string file_name = fmt::format("{}.py", identifier);
  fs::path app_dir;
  if (char buf[PATH_MAX];
      path_has_metadata(identifier) && ::realpath(identifier.c_str(), buf) != nullptr) {
    app_dir = buf;
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    app_dir = ec ? fs::path(identifier) : cwd / identifier;
  }
  const fs::path module_path = app_dir / file_name;
  const fs::path readme_path = app_dir / "README.md";

  const std::string module = module_text(identifier);
  const std::string readme = readme_text(name, identifier, kDefaultApiUrl, kDocsBaseUrl);

  // Both files are checked, so that a README of the user's is never lost without --force; one
  // that holds just what this run would write is no one's work but a run cut short.
  auto refuse_existing = [&]() -> std::expected<void, CliError> {
    if (force) return {};
    for (const auto& [path, shown] :
         {std::pair{module_path, file_name}, std::pair{readme_path, std::string("README.md")}}) {
      if (path_has_metadata(path) && !(path == readme_path && holds_exactly(path, readme))) {
        return std::unexpected(CliError::usage(fmt::format(
            "'{}' already exists. use --force to overwrite, or choose a different name.", shown)));
      }
    }
    return {};
  };
  if (auto fresh = refuse_existing(); !fresh) return fresh;

  err(fmt::format("\nCreating new Quillmarsh application in '{}'...\n\n", identifier));
  std::optional<Built> built;
  if (!path_has_metadata(app_dir)) {
    auto made = build_new_directory(app_dir, {{file_name, module}, {"README.md", readme}},
                                    made_files(identifier, file_name, module, readme), err);
    if (!made) return std::unexpected(std::move(made.error()));
    built = *made;
  }
  // An existing directory (or one made meanwhile) keeps what else it holds, so the two files
  // go in one after the other: the README first, so that the module, whose presence makes a
  // retry refuse, appears last. A step that fails takes back what this run created.
  if (built != Built::Done) {
    // A directory that another run made meanwhile is checked as one that was there before.
    if (built == Built::Taken)
      if (auto fresh = refuse_existing(); !fresh) return fresh;
    if (auto made = support::create_dir_all(app_dir); !made)
      return std::unexpected(at_path(app_dir, std::move(made.error())));
    const bool readme_existed = path_has_metadata(readme_path);
    auto readme_file = write_whole(readme_path, readme);
    if (!readme_file) return std::unexpected(std::move(readme_file.error()));
    auto module_file = write_whole(module_path, module);
    if (!module_file) return std::unexpected(std::move(module_file.error()));
    if (auto c = readme_file->commit(); !c)
      return std::unexpected(at_path(readme_path, std::move(c.error())));
    if (auto c = module_file->commit(); !c) {
      if (!readme_existed) ::unlink(readme_path.c_str());
      return std::unexpected(at_path(module_path, std::move(c.error())));
    }
  }
  err(fmt::format("  + {}\n", file_name));
  err("  + README.md\n");
  err("\n==================================================\n");
  err("application created successfully!\n");
  err("==================================================\n");
  err("\nNext steps:\n");
  err(fmt::format("  Deploy: qm app deploy {}\n", file_name));
  err(fmt::format("\nLearn more: {}/applications/introduction\n", kDocsBaseUrl));
  return {};
}

}  // namespace qm::cli::app
