// The template engine: compile, then render with a variable.
#include "support/template/template.hpp"

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::support;
  auto compiled = Template::compile(qm::fuzz::as_text(data, size), "fuzz");
  if (!compiled) return 0;
  TemplateVars vars{{"name", "app"}};
  (void)compiled->render(vars);
  return 0;
}
