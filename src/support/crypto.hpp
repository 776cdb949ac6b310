#pragma once

// Digests over OpenSSL's EVP interfaces, random bytes from the kernel, and encodings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::support {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::string_view data);
Sha1Digest sha1(std::string_view data);
// Lower-case hexadecimal SHA-256 of the bytes (64 digits).
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// Bytes from the cryptographically strong generator. Aborts the process if the generator
// fails, which only happens when the system cannot provide entropy at all.
std::vector<std::uint8_t> random_bytes(std::size_t n);
void fill_random(std::uint8_t* data, std::size_t n);

// Lower-case hexadecimal text of bytes.
std::string hex_encode(const std::uint8_t* data, std::size_t n);
std::string hex_encode(std::string_view bytes);
template <std::size_t N>
std::string hex_encode(const std::array<std::uint8_t, N>& bytes) {
  return hex_encode(bytes.data(), N);
}
inline std::string hex_encode(const std::vector<std::uint8_t>& bytes) {
  return hex_encode(bytes.data(), bytes.size());
}
// Hexadecimal of either case back to bytes; nothing for odd length or a non-hex digit.
std::optional<std::string> hex_decode(std::string_view hex);
// Value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Standard Base64 with padding; nothing when the text is not valid Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qm::support
