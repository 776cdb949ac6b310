// The template engine: compile, then render with a variable.
#include "support/template/template.hpp"

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::support;
  auto compiled = Template::compile(qm::fuzz::as_text(data, size), "fuzz");
  if (!compiled) return 0;
  TemplateVars vars{{"name", "app"}};
  // A small budget: the refusals are the same at any size, and an input that builds up to the
  // full budget (a chain of joins, each multiplying its text) would take seconds an input
  // under the sanitizers, which leaves the fuzzer little time for anything else.
  (void)compiled->render(vars, std::uint64_t{16} << 20);
  return 0;
}
