// Ignore patterns: the text up to the first NUL is the file, each line after it a path
// to match ("/"-terminated for a directory).
#include "support/text/ignore.hpp"

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = qm::fuzz::as_text(data, size);
  auto nul = text.find('\0');
  auto matcher = qm::support::parse_ignore_text(text.substr(0, nul), "fuzz");
  if (!matcher || nul == std::string_view::npos) return 0;
  std::string_view paths = text.substr(nul + 1);
  while (!paths.empty()) {
    auto end = paths.find('\n');
    std::string_view path = paths.substr(0, end);
    bool is_dir = path.ends_with('/');
    if (is_dir) path.remove_suffix(1);
    (void)matcher->matched(path, is_dir);
    if (end == std::string_view::npos) break;
    paths.remove_prefix(end + 1);
  }
  return 0;
}
