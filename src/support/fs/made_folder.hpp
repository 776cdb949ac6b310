#pragma once

// Removing a folder the program made and filled for itself (a folder a result is built in
// before it is renamed into place) without ever removing one of the user's. A name proves
// nothing: whoever may rename entries in the folder above can give any folder of the user's
// that name, or swap the two between a check and a removal. So the folder is checked and
// emptied through the descriptor it is open on, entry by entry, never through a path looked up
// again, and only while it holds nothing but files the program writes there, each whole or cut
// short; it is shut to others' writes before it is checked for the last time.
//
//   const MadeFile files[] = {{"a.txt", text.size(), [&](auto held) { return
//                              text.starts_with(held); }}};
//   if (auto gone = remove_made_folder(parent_fd, name, dir_fd, files); !gone) ...
//                                    // left as it was; gone.error() says why

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qm::support {

// One file the program writes into such a folder.
struct MadeFile {
  std::string name;
  std::size_t limit = 0;  // the most it ever holds
  // Whether a content is one the program writes there, whole or cut short by a run that ended.
  std::function<bool(std::string_view)> ours;
};

// Why a folder was left.
struct KeptFolder {
  enum class Why {
    NotOurs,       // not a folder of the running user's
    ForeignEntry,  // it holds an entry of another name
    NotAFile,      // an entry of a right name is a link, a folder, another user's, linked twice...
    ForeignContent,  // an entry holds what the program does not write
    Unreadable,      // an entry could not be read (`error`)
    Changed,         // the entry (or with none, the folder's name) changed while being removed
    Failed,          // a removal failed (`error`)
  };
  Why why = Why::NotOurs;
  std::string entry;  // the entry concerned, where there is one
  IoError error{};
};

// Removes the folder open at `dir_fd` (a plain descriptor, not O_PATH), named `name` in the
// folder open at `parent_fd`, when it is the running user's and holds no entry but the files of
// `files` (regular, the user's, one link each, within their limits, readable as they are, with
// content they accept). The folder is checked as its mode lets its owner, and its mode changes
// only once it has passed: the owner's write bit is lent, and others' taken, for the removal.
// A folder that is not removed keeps its entries and its mode; one that fails partway keeps
// what is left, and its mode.
[[nodiscard]] std::expected<void, KeptFolder> remove_made_folder(int parent_fd,
                                                                 const std::string& name,
                                                                 int dir_fd,
                                                                 std::span<const MadeFile> files);

}  // namespace qm::support
