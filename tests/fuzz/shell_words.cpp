// The shell-word splitter.
#include "support/text/shell_words.hpp"

#include "fuzz/fuzz_input.hpp"

// Whatever the splitter returns is dropped, so only a crash fails the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qm::support::split_shell_words(qm::fuzz::as_text(data, size));
  return 0;
}
