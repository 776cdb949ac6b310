// Compiling and rendering bench/template_bench.j2 (2,000 lines of loops, conditions and
// macros) with the Dockerfile variable, as `qm build-images --template` does once per image.
// bench/template_jinja2.py times jinja2 on the same template.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/template/template.hpp"

namespace {

std::string read_template() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/bench/template_bench.j2", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* const kImage =
    "FROM python:3.11-slim AS quillmarsh-image\nWORKDIR /app\nENV PIP_BREAK_SYSTEM_PACKAGES=1\n"
    "RUN pip install quillmarsh";

void BM_TemplateCompileAndRender(benchmark::State& state) {
  const std::string source = read_template();
  qm::support::TemplateVars vars;
  vars["quillmarsh_image"] = qm::support::TemplateValue(kImage);
  for (auto _ : state) {
    auto t = qm::support::Template::compile(source, "dockerfile");
    if (!t) state.SkipWithError(t.error().text().c_str());
    auto out = t->render(vars);
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TemplateCompileAndRender)->Unit(benchmark::kMillisecond);

void BM_TemplateRender(benchmark::State& state) {
  auto t = qm::support::Template::compile(read_template(), "dockerfile");
  qm::support::TemplateVars vars;
  vars["quillmarsh_image"] = qm::support::TemplateValue(kImage);
  for (auto _ : state) {
    auto out = t->render(vars);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TemplateRender)->Unit(benchmark::kMillisecond);

// `wordwrap` of one word of state.range(0) characters, cut into lines of 79: linear in the
// word's length.
void BM_TemplateWordwrapLongWord(benchmark::State& state) {
  auto t = qm::support::Template::compile(
      "{{ ('x' * " + std::to_string(state.range(0)) + ") | wordwrap(79) | length }}", "t");
  for (auto _ : state) {
    auto out = t->render({});
    if (!out) state.SkipWithError(out.error().text().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TemplateWordwrapLongWord)->Arg(40'000)->Arg(4'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
