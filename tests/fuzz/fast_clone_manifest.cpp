// The fast-clone manifest: read, then checked before anything is downloaded or written.
#include "cli/fastclone/manifest.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = qm::sdk::parse_fast_clone_manifest(qm::fuzz::as_text(data, size));
  if (manifest) (void)qm::cli::fastclone::validate_manifest(*manifest);
  return 0;
}
