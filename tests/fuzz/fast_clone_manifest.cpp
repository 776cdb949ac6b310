// The fast-clone manifest: read, checked, and turned into the refs a clone writes.
#include "cli/commands/git/fastclone/install.hpp"
#include "cli/commands/git/fastclone/manifest.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = qm::sdk::parse_fast_clone_manifest(qm::fuzz::as_text(data, size));
  if (!manifest || !qm::cli::fastclone::check_manifest(*manifest)) return 0;
  (void)qm::cli::fastclone::packed_refs_text(*manifest);
  (void)qm::cli::fastclone::clone_head(*manifest);
  return 0;
}
