// Renders many templates in one process for tests/template/differential.py.
//
// Reads from standard input, per template, a line "<template bytes> <vars bytes>" and then the
// template and a JSON object of variables, exactly that long. Writes per template a line
// "<ok|syntax|render> <bytes>" and then the output or the error text, and flushes, so that the
// driver can time each template and knows which one hung or crashed. With --time [N] the line
// also gives the CPU seconds the compile and the render took (the process's, user and system,
// which a loaded machine spreads less than wall time) and the process's peak resident memory
// so far (VmHWM, which, unlike the rusage figure, starts afresh at exec), for
// bench/template_limits.py: "<status> <bytes> <compile seconds> <render seconds> <peak KiB>";
// the render is then run N times (3 when not given, fewer once one takes over two seconds)
// and the least time given.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/template/template.hpp"

namespace {

// Ordered, so that a dict's keys come in the order jinja2 sees them.
using json = nlohmann::ordered_json;
using qm::support::Template;
using qm::support::TemplateValue;
using qm::support::TemplateVars;

TemplateValue from_json(const json& j) {
  if (j.is_null()) return TemplateValue::none();
  if (j.is_boolean()) return TemplateValue(j.get<bool>());
  if (j.is_number_integer()) return TemplateValue(j.get<std::int64_t>());
  if (j.is_number()) return TemplateValue(j.get<double>());
  if (j.is_string()) return TemplateValue(j.get<std::string>());
  if (j.is_array()) {
    qm::support::tmpl::Values items;
    for (const auto& e : j) items.push_back(from_json(e));
    return TemplateValue::list(std::move(items));
  }
  qm::support::tmpl::DictData d;
  for (const auto& [k, v] : j.items()) d.put(TemplateValue(k), from_json(v));
  return TemplateValue::dict(std::move(d));
}

bool read_exact(std::string& into, std::size_t n) {
  into.resize(n);
  return n == 0 || std::fread(into.data(), 1, n, stdin) == n;
}

unsigned long long peak_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %llu", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

bool timed = false;
double compile_seconds = 0, render_seconds = 0;

void reply(const char* status, const std::string& body) {
  if (timed)
    std::fprintf(stdout, "%s %zu %.6f %.6f %llu\n", status, body.size(), compile_seconds,
                 render_seconds, peak_kib());
  else
    std::fprintf(stdout, "%s %zu\n", status, body.size());
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
}

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  timed = argc > 1 && std::strcmp(argv[1], "--time") == 0;
  const int repeat = !timed ? 1 : argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string source;
  std::string vars_text;
  std::size_t source_size = 0;
  std::size_t vars_size = 0;
  while (std::fscanf(stdin, "%zu %zu", &source_size, &vars_size) == 2) {
    if (std::fgetc(stdin) != '\n') return 2;
    if (!read_exact(source, source_size) || !read_exact(vars_text, vars_size)) return 2;
    TemplateVars vars;
    const json parsed = json::parse(vars_text, nullptr, false);
    if (!parsed.is_object()) return 2;
    for (const auto& [k, v] : parsed.items()) vars[k] = from_json(v);
    render_seconds = 0;
    double start = cpu_now();
    auto compiled = Template::compile(source, "t");
    compile_seconds = cpu_now() - start;
    if (!compiled) {
      reply("syntax", compiled.error().text());
      continue;
    }
    start = cpu_now();
    auto out = compiled->render(vars);
    render_seconds = cpu_now() - start;
    for (int i = 1; i < repeat && render_seconds < 2; ++i) {
      start = cpu_now();
      out = compiled->render(vars);
      render_seconds = std::min(render_seconds, cpu_now() - start);
    }
    if (!out) {
      reply("render", out.error().text());
    } else {
      reply("ok", *out);
    }
  }
  return 0;
}
