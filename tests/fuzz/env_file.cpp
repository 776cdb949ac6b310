// The env-file reader.
#include "support/text/env_file.hpp"

#include "fuzz/fuzz_input.hpp"

// Any bytes are acceptable input; the result is dropped, so only a crash fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qm::support::parse_env_file(qm::fuzz::as_text(data, size));
  return 0;
}
