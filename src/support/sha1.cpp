/*
 * Wraps an OpenSSL digest context held as an untyped pointer: the constructor prepares it for
 * SHA-1, update feeds it and finish takes the digest out. A moved-from object holds null, which
 * the destructor and move assignment check for.
 */
#include "support/sha1.hpp"

#include <openssl/evp.h>

#include "support/fatal.hpp"

namespace qm::support {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr) != 1) {
    fatal_abort("message digest failed");
  }
}

Sha1::~Sha1() {
  if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Sha1& Sha1::operator=(Sha1&& other) noexcept {
  if (this != &other) {
    // The target's own context goes first, or overwriting the pointer would leak it.
    if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Sha1::update(std::string_view data) {
  update(data.data(), data.size());
}

void Sha1::update(const void* data, std::size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

Sha1Digest Sha1::finish() {
  Sha1Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

}  // namespace qm::support
