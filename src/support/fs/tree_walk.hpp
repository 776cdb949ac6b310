#pragma once

// The one walk of a folder tree that the program archives or sends (an image's build context,
// a push), and its one rule for symbolic links: a link is followed while what it leads to lies
// in the walk's root folder, and left out, named, when it leads out of it, back into a folder
// being walked, or nowhere. So a tree someone else could write (a shared checkout) cannot
// carry the user's own files (~/.ssh, ~/.cargo) out through a link planted in it. A link of
// /proc (/proc/self/fd/0, where /dev/stdin leads) goes where the system's own lookup goes: its
// text ("pipe:[N]", "/tmp/x (deleted)") is the kernel's account of it, no path.
//
// Everything is decided on descriptors, never on a path looked up again: each entry is looked
// at from its folder's descriptor without following it, a folder is opened from its parent's
// descriptor (O_NOFOLLOW) and must be the one looked at, and where a link leads is told by
// walking up from the descriptor of what it leads to ("..", one folder at a time) until the
// root, or a folder of the walk, or the top of the file system. A path's length plays no part:
// a tree as deep as the file system holds is walked, with a bounded number of descriptors open.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/fs/fd_io.hpp"

namespace qm::support {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

inline FileId file_id(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// One thing the walk meets, the start included.
struct TreeEntry {
  std::string_view path;  // the start as given, joined with the names below it
  std::string_view rel;   // the names below the start, joined with "/"; empty for the start
  // Where it is: openat(dir_fd, name, ... | O_NOFOLLOW) reaches it, whatever its path names.
  // For a link, the folder and name of what it leads to. An empty name: what a link of /proc
  // leads to that no folder holds (a pipe, a socket, a deleted file still open), and `dir_fd`
  // is itself, opened as a place (O_PATH).
  int dir_fd = -1;
  std::string_view name;
  const struct stat* st = nullptr;  // what it is, a link followed
  bool via_link = false;            // what a symbolic link (below the start) leads to
  // With `TreeWalkRules::real_paths`: its own path below the root, every link on its way
  // resolved, "/"-joined (empty for the root).
  std::string_view real;
};

enum class LinkFault {
  Outside,  // it leads out of the root
  Loop,     // back into a folder being walked
  Nowhere,  // to nothing (or to a link loop)
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // A folder: whether to walk into it.
  virtual std::expected<bool, IoError> folder(const TreeEntry& entry) = 0;
  // Anything else: a regular file, or a pipe, socket or device (see `not_archived_text`).
  virtual std::expected<void, IoError> file(const TreeEntry& entry) = 0;
  // A symbolic link left out, with why; `why` is the system's error for `Nowhere`.
  virtual std::expected<void, IoError> link_left_out(std::string_view path, LinkFault fault,
                                                     const IoError& why) = 0;
};

struct TreeWalkRules {
  // A folder that nothing may be taken from outside of, holding the start; none: the start
  // itself (followed, as the user named it).
  std::optional<std::string_view> root;
  bool real_paths = false;
  // Entries of this name are left out at any depth, without a look (".git" for a push).
  std::string_view leave_out;
};

// A failure of the walk itself, at `path` (empty: the visitor's own error, passed on).
struct TreeWalkError {
  std::string path;
  IoError error;
  bool listing = false;  // opening or listing the folder at `path` failed
};

// Walks what `start` (taken from the current folder) leads to, depth first, the entries of
// each folder in byte order of their names, calling `visitor` for each. The start is followed
// when it is a link; with a `root`, it is judged like any link, and one that leads out of the
// root is left out.
[[nodiscard]] std::expected<void, TreeWalkError> walk_tree(std::string_view start,
                                                           TreeVisitor& visitor,
                                                           const TreeWalkRules& rules = {});

// The warning for a link left out because it leads out of the root, `place` naming it:
// "skipping {path}: symbolic link leads outside {place}".
std::string link_outside_text(std::string_view path, std::string_view place);

// The warning for something that is neither a regular file nor a folder, which no archive or
// push carries: "skipping {path}: {kind}, not a regular file or directory".
std::string not_archived_text(std::string_view path, mode_t mode);

// What the walk found, as that warning names it: `file_kind` of its mode, and "a pipe" for a
// pipe that no folder holds (a shell's `|` or `<(...)`, reached through /dev/stdin or
// /dev/fd/N), which is no named pipe.
std::string_view entry_kind(const TreeEntry& entry);
std::string not_archived_text(const TreeEntry& entry);

}  // namespace qm::support
