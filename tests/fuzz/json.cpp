// The strict JSON reader, with its default options and with duplicate keys allowed.
#include "support/json/json.hpp"

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = qm::fuzz::as_text(data, size);
  auto sorted = qm::support::parse_json(text);
  auto ordered = qm::support::parse_ordered_json(text, {.allow_duplicate_keys = true});
  // Allowing duplicate keys refuses nothing that the default accepts.
  if (sorted && !ordered) qm::fuzz::broken();
  return 0;
}
