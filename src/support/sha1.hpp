#pragma once

// Incremental SHA-1 for data that arrives in pieces (Git names objects and packs by it).

#include <cstdint>

#include "support/crypto.hpp"

namespace qm::support {

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  Sha1& operator=(Sha1&& other) noexcept;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(std::string_view data);
  void update(const void* data, std::size_t n);
  // The digest of everything fed so far; the object cannot be fed afterwards.
  Sha1Digest finish();

 private:
  void* ctx_;
};

}  // namespace qm::support
