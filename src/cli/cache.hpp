#pragma once

// A small store of texts under string keys: {home}/.quillmarsh/cache/{name}/{sha256(key)}.txt.
// Failures are never reported: a failed read is a miss, a failed write is lost. The calls
// block; asynchronous callers run them on a worker thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/env.hpp"

namespace qm::cli {

// None without a real, absolute home folder: a relative one, or "." for none, would put
// private documents and tokens into the working tree.
std::optional<std::filesystem::path> cache_root(const support::EnvLookup& env);
std::optional<std::filesystem::path> cache_dir(std::string_view name,
                                               const support::EnvLookup& env);
std::filesystem::path cache_entry_path(const std::filesystem::path& dir, std::string_view key);

// The entry's text; a miss when it is missing, unreadable, larger than `limit`, not UTF-8, or,
// with a lifetime, last written longer ago than that. Only what this user wrote is served: an
// entry that is a symbolic link, not a regular file, or another user's file is a miss too,
// whoever else can write the folder.
std::optional<std::string> cache_read(const std::filesystem::path& dir, std::string_view key,
                                      std::size_t limit,
                                      std::optional<std::chrono::seconds> lifetime = {});
void cache_write(const std::filesystem::path& dir, std::string_view key, std::string_view text);

}  // namespace qm::cli
