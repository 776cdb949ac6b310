// The single-core floor of a push's hashing: every regular file under DIR read once, cut by
// the project's FastCDC and each chunk hashed by its SHA-256, on one thread. Prints the file,
// chunk and byte counts, which must match the push's "hashed" figures for the same tree; with
// "unique", also the distinct chunks and their bytes: what a push must send at least.
//
//     push_floor MIN AVG MAX DIR [unique]

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include "support/crypto.hpp"
#include "support/fastcdc.hpp"

int main(int argc, char** argv) {
  using namespace qm::support;
  const bool unique = argc == 6 && std::string_view(argv[5]) == "unique";
  if (argc != 5 && !unique) {
    std::fputs("usage: push_floor MIN AVG MAX DIR [unique]\n", stderr);
    return 2;
  }
  std::set<std::array<std::uint8_t, 32>> seen;
  std::uint64_t distinct_bytes = 0;
  auto size = [&](int i) { return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)); };
  auto cdc = FastCdc::create(size(1), size(2), size(3), 1);
  if (!cdc) {
    std::fprintf(stderr, "%s\n", cdc.error().c_str());
    return 2;
  }
  FastCdcStream stream(*cdc, {});
  Sha256 sha;
  std::uint64_t files = 0, chunks = 0, bytes = 0, check = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[4])) {
    if (!entry.is_regular_file()) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(entry.path().c_str());
      return 1;
    }
    stream.reset([fd](std::uint8_t* buf, std::size_t cap) -> std::expected<std::size_t, IoError> {
      for (;;) {
        ssize_t n = ::read(fd, buf, cap);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::last());
      }
    });
    for (;;) {
      auto chunk = stream.next();
      if (!chunk) {
        std::fprintf(stderr, "%s\n", chunk.error().text().c_str());
        return 1;
      }
      if (chunk->empty()) break;
      sha.update({reinterpret_cast<const char*>(chunk->data()), chunk->size()});
      const auto id = sha.finish();
      check ^= id[0];
      if (unique && seen.insert(id).second) distinct_bytes += chunk->size();
      chunks += 1;
      bytes += chunk->size();
    }
    ::close(fd);
    files += 1;
  }
  std::printf("%llu files, %llu chunks, %llu bytes (%llu)",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(chunks),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(check));
  if (unique)
    std::printf(", %zu distinct chunks, %llu distinct bytes", seen.size(),
                static_cast<unsigned long long>(distinct_bytes));
  std::printf("\n");
  return 0;
}
