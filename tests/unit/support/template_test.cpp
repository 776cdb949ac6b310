#include "support/template.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "unit/core_test_support.hpp"

namespace qm::support {
namespace {

using nlohmann::json;

TemplateValue from_json(const json& j) {
  if (j.is_null()) return TemplateValue(TemplateValue::None{});
  if (j.is_boolean()) return TemplateValue(TemplateValue::Data(j.get<bool>()));
  if (j.is_number_integer()) return TemplateValue(TemplateValue::Data(j.get<std::int64_t>()));
  if (j.is_number()) return TemplateValue(TemplateValue::Data(j.get<double>()));
  if (j.is_string()) return TemplateValue(j.get<std::string>());
  if (j.is_array()) {
    TemplateList items;
    for (const auto& e : j) items.push_back(from_json(e));
    return TemplateValue(std::move(items));
  }
  TemplateDict d;
  for (const auto& [k, v] : j.items()) d.emplace_back(TemplateValue(k), from_json(v));
  return TemplateValue(TemplateValue::Data(std::make_shared<const TemplateDict>(std::move(d))));
}

struct Outcome {
  bool ok = false;
  std::string output;
  std::string kind;  // "syntax" or "render" when not ok
};

Outcome ours(const std::string& source, const json& vars) {
  TemplateVars tv;
  for (const auto& [k, v] : vars.items()) tv[k] = from_json(v);
  auto t = Template::compile(source, "dockerfile");
  if (!t) return {false, "", "syntax"};
  auto out = t->render(tv);
  if (!out) return {false, "", "render"};
  return {true, *out, ""};
}

const json kImage =
    "FROM python:3.12-slim AS quillmarsh-image\nWORKDIR /app\nENV PIP_BREAK_SYSTEM_PACKAGES=1";

// Each case is rendered by both engines with the same variables; the outcomes must agree.
const std::vector<std::pair<std::string, json>> kCases = {
    {"{{ quillmarsh_image }}\nRUN echo done", {{"quillmarsh_image", kImage}}},
    {"{{ quillmarsh_image }}\nRUN echo done\n", {{"quillmarsh_image", kImage}}},
    {"a\n\n", json::object()},
    {"a\r\nb\rc\r\n", json::object()},
    {"{{ missing }}|{{ missing | default('x') }}|{{ missing | d('y') }}", json::object()},
    {"{{ '' | default('e') }}|{{ '' | default('e', true) }}|{{ 0 | default('z', boolean=true) }}",
     json::object()},
    {"{{ missing.attr }}", json::object()},
    {"{{ missing[0] }}", json::object()},
    {"{{ missing + 1 }}", json::object()},
    {"{{ missing ~ 'x' }}{{ missing | upper }}", json::object()},
    {"{% for x in missing %}{{ x }}{% else %}none{% endfor %}", json::object()},
    {"{{ 'x' in missing }}", json::object()},
    {"{{ missing is defined }} {{ missing is undefined }} {{ none is none }} {{ 1 is not none }}",
     json::object()},
    {"{# comment #}a{#- trimmed -#}   b", json::object()},
    {"  {%- if true -%}  x  {%- endif -%}  \n y", json::object()},
    {"{{- ' a ' -}}\n\n{{ 'b' }}", json::object()},
    {"{% raw %}{{ not evaluated }}{% endraw %}", json::object()},
    {" x {%- raw -%}  {{ y }}  {%- endraw -%}  z", json::object()},
    {"{% if a %}A{% elif b %}B{% else %}C{% endif %}", {{"a", false}, {"b", "yes"}}},
    {"{% if a %}A{% elif b %}B{% else %}C{% endif %}", {{"a", 0}, {"b", ""}}},
    {"{% for x in items %}{{ loop.index }}/{{ loop.index0 }}/{{ loop.revindex }}/"
     "{{ loop.revindex0 }}/{{ loop.first }}/{{ loop.last }}/{{ loop.length }}:{{ x }};{% endfor %}",
     {{"items", {"a", "b", "c"}}}},
    {"{% for x in [] %}a{% else %}empty{% endfor %}", json::object()},
    {"{% for c in 'héllo' %}[{{ c }}]{% endfor %}", json::object()},
    {"{% for k in {'b': 1, 'a': 2} %}{{ k }}{% endfor %}", json::object()},
    {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }},{% endfor %}", json::object()},
    {"{% for x in [1, 2] %}{% for y in [3, 4] %}{{ loop.index }}{{ x }}{{ y }} {% endfor %}{% "
     "endfor %}",
     json::object()},
    {"{% set x = 'outer' %}{% for i in [1] %}{% set x = 'inner' %}{{ x }}{% endfor %}{{ x }}",
     json::object()},
    {"{% if true %}{% set y = 5 %}{% endif %}{{ y }}", json::object()},
    {"{% set block %}line {{ 1 + 2 }}{% endset %}[{{ block }}]", json::object()},
    {"{{ 1 + 2 }} {{ 1.5 + 1 }} {{ 'a' + 'b' }} {{ [1] + [2, 'x'] }} {{ true + 1 }}",
     json::object()},
    {"{{ 1 ~ 2 ~ 'x' ~ none ~ true }}", json::object()},
    {"{{ 1 + 'a' }}", json::object()},
    {"{{ 1 + 2 ~ 3 }}", json::object()},
    {"{{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ [1, 2] == [1, 2] }} {{ 1 == '1' }} {{ true == 1 }}",
     json::object()},
    {"{{ 1 < 2 }} {{ 'b' > 'a' }} {{ [1, 2] < [1, 3] }} {{ 2 <= 2 }} {{ 3 >= 4 }} {{ 1 < 2 < 3 }}",
     json::object()},
    {"{{ 1 < 'a' }}", json::object()},
    {"{{ 'ell' in 'hello' }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 'z' not in 'abc' }}",
     json::object()},
    {"{{ 1 in 'abc' }}", json::object()},
    {"{{ 1 and 'x' }} {{ 0 and 'x' }} {{ '' or 'y' }} {{ 'a' or 'b' }} {{ not 0 }} {{ not [1] }}",
     json::object()},
    {"{{ 'a' if false }}|{{ 'a' if true else 'b' }}|{{ 'a' if 0 else 'b' if 1 else 'c' }}",
     json::object()},
    {"{{ none }} {{ True }} {{ 3.0 }} {{ 0.1 + 0.2 }} {{ 1e20 }} {{ 1.5e-7 }} {{ -2 }} {{ 1_000 }}",
     json::object()},
    {"{{ ['a', \"it's\", 1, none, true, 2.5] }} {{ {'k': [1]} }}", json::object()},
    {"{{ 'a\\tb\\n' }}|{{ \"q\\\"\" }}|{{ '\\x41\\u00e9' }}|{{ 'a' 'b' }}", json::object()},
    {"{{ items[0] }}{{ items[-1] }}{{ items.1 }}{{ items[5] }}|{{ 'abc'[1] }}",
     {{"items", {"x", "y"}}}},
    {"{{ d.k }}{{ d['k'] }}{{ d.nope }}", {{"d", {{"k", "v"}}}}},
    {"{{ 'AbC ß' | upper }} {{ 'ÀB ΣΑΣ' | lower }}", json::object()},
    {"[{{ '  \\t x y \\n ' | trim }}][{{ 'xxhixx' | trim('x') }}][{{ '\\u00a0z\\u2003' | trim }}]",
     json::object()},
    {"{{ 'a-b-c' | replace('-', '+') }} {{ 'a-b-c' | replace('-', '', 1) }} {{ 'ab' | replace('', "
     "'.') }} "
     "{{ 'ab' | replace('', '.', 2) }} {{ 5 | replace('5', 'five') }}",
     json::object()},
    {"{{ text | indent }}|{{ text | indent(2, true) }}|{{ text | indent('> ', first=true, "
     "blank=true) }}",
     {{"text", "one\n\ntwo\n"}}},
    {"{{ 'a\\r\\nb' | indent(1) }}", json::object()},
    {"{{ missing | indent }}", json::object()},
    {"{{ 5 | indent }}", json::object()},
    {"{{ [1, 'a', none] | join(', ') }}|{{ 'abc' | join('-') }}|{{ missing | join }}|{{ items | "
     "join(d='+') }}",
     {{"items", {"p", "q"}}}},
    {"{{ 5 | join }}", json::object()},
    {"{{ quillmarsh_image | replace('slim', 'bookworm') | lower | trim }}",
     {{"quillmarsh_image", kImage}}},
    {"{% for line in lines %}{{ line | upper }}\n{% endfor %}", {{"lines", {"run a", "run b"}}}},
    {"{{ -x }} {{ +x }} {{ -(1 + 2) }} {{ 5 - 2 }}", {{"x", 3}}},
    {"{{ loop.index }}", json::object()},
    // Syntax errors.
    {"{% if x %}unterminated", json::object()},
    {"{{ x ", json::object()},
    {"{% endif %}", json::object()},
    {"{% for x in y %}{% endif %}", json::object()},
    {"{{ x | nosuchfilter }}", json::object()},
    {"{{ x is nosuchtest }}", json::object()},
    {"{# never closed", json::object()},
    {"{% raw %}never closed", json::object()},
    {"{% unknowntag %}", json::object()},
    {"{{ 'unterminated }}", json::object()},
    {"{{ ) }}", json::object()},
    {"{{ x $ y }}", json::object()},
    {"{% else %}", json::object()},
};

TEST(Template, AgreesWithJinja2) {
  json input = json::array();
  for (const auto& [tpl, vars] : kCases) input.push_back({{"template", tpl}, {"vars", vars}});
  testing::TempDir dir;
  const auto in_path = dir / "cases.json";
  std::ofstream(in_path) << input.dump();
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/unit/support/jinja_oracle.py";
  auto out = testing::run_capture("python3 " + testing::shell_quote(script) + " < " +
                                  testing::shell_quote(in_path.string()));
  ASSERT_TRUE(out) << "python3 with jinja2 is needed (Debian: python3-jinja2)";
  const json expected = json::parse(*out);
  ASSERT_EQ(expected.size(), kCases.size());
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const auto& [tpl, vars] = kCases[i];
    const Outcome got = ours(tpl, vars);
    const json& want = expected[i];
    SCOPED_TRACE(tpl);
    ASSERT_EQ(got.ok, want["ok"].get<bool>()) << (got.ok ? got.output : got.kind);
    if (got.ok) {
      EXPECT_EQ(got.output, want["output"].get<std::string>());
    } else {
      EXPECT_EQ(got.kind, want["kind"].get<std::string>());
    }
  }
}

TEST(Template, ErrorsNameTheTemplateAndLine) {
  auto t = Template::compile("line one\n{% if x %}\nno end", "dockerfile");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TemplateError::Kind::Syntax);
  EXPECT_EQ(t.error().text(),
            "syntax error: unexpected end of template, expected 'endif' (in dockerfile:3)");

  auto r = Template::compile("a\nb\n{{ x.y }}", "dockerfile");
  ASSERT_TRUE(r);
  auto out = r->render({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, TemplateError::Kind::Render);
  EXPECT_EQ(out.error().text(), "'x' is undefined (in dockerfile:3)");
}

TEST(Template, RefusesWhatTheSubsetLeavesOut) {
  for (const char* src :
       {"{{ x * 2 }}", "{{ x.upper() }}", "{% include 'a' %}", "{% macro m() %}{% endmacro %}",
        "{{ items[1:] }}", "{% for x in y if x %}{% endfor %}", "{{ (1, 2) }}"}) {
    auto t = Template::compile(src, "dockerfile");
    EXPECT_FALSE(t) << src;
  }
}

}  // namespace
}  // namespace qm::support
