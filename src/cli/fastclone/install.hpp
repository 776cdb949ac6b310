#pragma once

// Turning a directory that `git init` created into a clone: pack files, indexes and loose
// blobs linked or copied in from the cache, thin packs completed by git itself, refs and
// HEAD written as files, the origin remote configured through git.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/fastclone/manifest.hpp"
#include "git_objects/object_id.hpp"
#include "support/error.hpp"

namespace qm::cli::fastclone {

namespace fs = std::filesystem;

// Runs git with these arguments in `cwd` (ours when none); a non-zero exit is an error
// that shows git's output.
[[nodiscard]] std::expected<void, support::Error> run_git(const std::optional<fs::path>& cwd,
                                                          const std::vector<std::string>& args);

// The size of the file at `path`, following symbolic links; none when nothing is there.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, support::Error> file_len(
    const fs::path& path);

// Makes `dest` hold the bytes of `source` with git's mode for objects: nothing when a file
// of the same size is there, else a hard link when the source has that mode, else a copy.
[[nodiscard]] std::expected<void, support::Error> install_artifact(const fs::path& source,
                                                                   const fs::path& dest);

// Has git index and complete a thin pack inside the repository at `dest`; returns the
// bytes of the pack and index that git wrote.
[[nodiscard]] std::expected<std::uint64_t, support::Error> index_thin_pack(
    const fs::path& dest, const fs::path& git_dir, const fs::path& thin_pack);

// The packed-refs text of a manifest: a sorted header, branches as remote-tracking refs,
// other refs as they are, names outside refs/ left out; sorted bytewise, the first of
// equal names kept, object ids in lower case.
std::string packed_refs_text(const CloneManifest& manifest);

// Fails naming the first ref whose object is in none of the installed pack indexes and
// is no installed loose object.
[[nodiscard]] std::expected<void, support::Error> check_ref_objects(const fs::path& git_dir,
                                                                    const CloneManifest& manifest);

// Fails naming the first ref whose history (commits, trees and blobs, as far as they
// reach) git cannot walk in the repository at `dest`, as git's own clone checks before it
// calls a clone done.
[[nodiscard]] std::expected<void, support::Error> check_ref_history(const fs::path& dest,
                                                                    const CloneManifest& manifest);

// Whether the version-2 pack index at `idx` lists `id`; it reads the fan-out and the names
// that a binary search visits.
[[nodiscard]] std::expected<bool, support::Error> index_lists(const fs::path& idx,
                                                              const git_objects::ObjectId& id);

// For a head outside refs/heads/ (a tag, say), the commit its ref leads to, peeled by git
// through annotated tags: HEAD is then detached there. None for a branch head.
[[nodiscard]] std::expected<std::optional<ObjectId>, support::Error> detached_head(
    const fs::path& dest, const CloneManifest& manifest);

// Writes packed-refs, HEAD and the loose ref of the head into the git directory; HEAD
// holds `detached_at` when given, else names the head.
[[nodiscard]] std::expected<void, support::Error> write_clone_refs(
    const fs::path& git_dir, const CloneManifest& manifest,
    const std::optional<ObjectId>& detached_at = std::nullopt);

// The origin remote, and the upstream of the head branch when the head is a branch.
[[nodiscard]] std::expected<void, support::Error> configure_origin(const fs::path& dest,
                                                                   const std::string& repo_url,
                                                                   const CloneManifest& manifest);

// The head that HEAD names: the manifest's, else "refs/heads/main".
std::string clone_head(const CloneManifest& manifest);

// The first ref named exactly as the head, or none when the head is unborn.
const sdk::FastCloneRef* head_ref(const CloneManifest& manifest);

}  // namespace qm::cli::fastclone
