#pragma once

// Naming a blob the way Git does: SHA-1 over "blob {size}", one zero byte and the content.
// The header is absorbed first, so the content can be fed as it streams in.

#include <cstdint>
#include <string>
#include <string_view>

#include "git_objects/object_id.hpp"
#include "support/sha1.hpp"

namespace qm::git_objects {

// "blob {size}" followed by one zero byte (at most 26 bytes).
std::string blob_header(std::uint64_t size);

// A SHA-1 context that has absorbed the header of a blob of `size` bytes.
support::Sha1 new_blob_hasher(std::uint64_t size);

// The digest of the context as an object id.
ObjectId finish_object_id(support::Sha1&& hasher);

// The id of a blob held whole in memory.
ObjectId blob_object_id(std::string_view content);

}  // namespace qm::git_objects
