#pragma once

// The file walk of `qm git push`: PATHS arguments into the list of files to push, each with
// its repository path (the argument's own last component kept, "/" separators).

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

// Walks `root` depth first, entries of each directory in byte order of their names, ".git"
// entries left out, links followed, and appends each regular file. A directory already on
// the walk's path (a link loop) fails the walk; anything that is neither a regular file nor
// a directory, a dangling link included, is skipped and named through `skipped`.
[[nodiscard]] std::expected<void, CliError> collect_push_files(
    std::string_view root, std::vector<sdk::PushFile>& files,
    const std::function<void(std::string_view path)>& skipped);

}  // namespace qm::cli
