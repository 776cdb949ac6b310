/*
 * Hashes through OpenSSL, draws random bytes from the kernel, and turns bytes into hexadecimal or
 * Base64 and back. One-shot digests share a template, while the incremental hasher keeps one
 * context, set up on construction and again after each finish. A failed one-shot digest, context
 * set-up or random draw ends the process; malformed text given to a decoder yields nothing
 * instead.
 */
#include "support/crypto.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "support/fatal.hpp"

namespace qm::support {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // A length other than N aborts as well, so a shorter digest is not passed off as a full one with
  // zeros at its end.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    fatal_abort("message digest failed");
  }
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  return digest<32>(EVP_sha256(), data);
}
Sha1Digest sha1(std::string_view data) {
  return digest<20>(EVP_sha1(), data);
}
std::string sha256_hex(std::string_view data) {
  return hex_encode(sha256(data));
}

namespace {

// Fetched once: a digest looked up by name at every start costs more than a small piece.
const EVP_MD* sha256_method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void start_sha256(void* ctx) {
  const EVP_MD* md = sha256_method();
  if (ctx == nullptr || md == nullptr ||
      EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx), md, nullptr) != 1) {
    fatal_abort("message digest failed");
  }
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  start_sha256(ctx_);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  start_sha256(ctx_);  // ready for the next piece: one object hashes many
  return out;
}

// The kernel's generator: the same quality as OpenSSL's, without loading OpenSSL's
// configuration on every run just for a trace id.
void fill_random(std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(data, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal_abort("the random number generator failed");
    }
    // getrandom may deliver fewer bytes than asked for, so the loop moves past what came and asks
    // for the rest.
    data += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  fill_random(out.data(), n);
  return out;
}

std::string hex_encode(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high half comes first: byte 0x3F gives '3', then 'f'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    // The sign test must come before the shift, since -1 marks a non-hex digit; "3f" gives 3 and
    // 15, hence 0x3F.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // The NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock accepts some malformed input (inner padding, stray blanks), so the
  // shape is checked here first.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '+' || c == '/') {
      // Nothing but '=' may follow padding: "QQ=A" is refused here, although its '=' stands in one
      // of the last two places.
      if (pad) return std::nullopt;
    } else if (c == '=' && i + 2 >= text.size()) {
      ++pad;
    } else {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3 bytes, and taking off pad =
  // 2 leaves the single byte "A".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace qm::support
