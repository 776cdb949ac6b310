/*
 * Computes Git blob ids; the size is hashed before the content, so it must be known up front and
 * match the bytes fed afterwards.
 */
#include "git_objects/blob_hash.hpp"

#include <fmt/format.h>

namespace qm::git_objects {

std::string blob_header(std::uint64_t size) {
  auto header = fmt::format("blob {}", size);
  header.push_back('\0');
  return header;
}

support::Sha1 new_blob_hasher(std::uint64_t size) {
  support::Sha1 hasher;
  hasher.update(blob_header(size));
  return hasher;
}

ObjectId finish_object_id(support::Sha1&& hasher) {
  // Takes the context over, so the caller must not use its hasher again.
  support::Sha1 owned = std::move(hasher);
  return ObjectId{owned.finish()};
}

ObjectId blob_object_id(std::string_view content) {
  auto hasher = new_blob_hasher(content.size());
  hasher.update(content);
  return finish_object_id(std::move(hasher));
}

}  // namespace qm::git_objects
