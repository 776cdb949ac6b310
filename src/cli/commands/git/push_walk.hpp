#pragma once

// The file walk of `qm git push`: PATHS arguments into the list of files to push, each with
// its repository path (the argument's own last component kept, "/" separators).

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"
#include "sdk/artifact_storage/push.hpp"

namespace qm::cli {

// The repository path of `local` found under the argument `root`: `local` without the
// parent of `root`, compared by whole components (else `local` whole), invalid UTF-8
// replaced and "\" turned into "/".
std::string push_repository_path(std::string_view root, std::string_view local);

// The file a walked path led to: two paths of one file are one file.
struct PushFileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const PushFileId&) const = default;
};

// Walks `root` depth first, entries of each directory in byte order of their names, ".git"
// entries left out, and appends each regular file, at any depth. `root` itself is followed
// when it is a link; a link below it is followed while what it leads to lies in `root`, and
// one that leads out of it (to ~/.ssh, say: a shared checkout may hold such a link) is left
// out, as the image builds leave such links out of their contexts; so is a link into a
// ".git" folder of the tree, whose entries the walk leaves out. A directory already on
// the walk's path (a link loop) fails the walk; anything that is neither a regular file nor
// a directory, a dangling link included, is skipped. Each skip is a line to `skipped`. Each file
// is listed with what the walk's look saw of it, which the push's own open checks on the
// descriptor it reads; the walk opens only empty files, which a read alone tells from kernel
// files. A kernel file, whose size does not bound what it yields (told by its file system,
// asked once a device), a file the user may not read, a name whose "\" would make an empty,
// "." or ".." part of its repository path, and a repository path with a part that git takes
// for ".git" (".GIT", ".git.", "git~1", ...) fail the walk. `ids` gets the file of each path
// appended to `files`.
[[nodiscard]] std::expected<void, CliError> collect_push_files(
    std::string_view root, std::vector<sdk::PushFile>& files, std::vector<PushFileId>& ids,
    const std::function<void(std::string_view line)>& skipped);
[[nodiscard]] std::expected<void, CliError> collect_push_files(
    std::string_view root, std::vector<sdk::PushFile>& files,
    const std::function<void(std::string_view line)>& skipped);

// Fails when two different files got one repository path (invalid UTF-8 replaced, "\" made
// "/"), or when one file's path is a directory on another's: one would be lost. One file
// reached twice is no conflict.
[[nodiscard]] std::expected<void, CliError> check_push_paths(
    const std::vector<sdk::PushFile>& files, const std::vector<PushFileId>& ids);

}  // namespace qm::cli
