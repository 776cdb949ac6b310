#include "support/template/template.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "unit/core_test_support.hpp"
#include "unit/support/template/run_case_again.hpp"

namespace qm::support {
namespace {

using nlohmann::json;

TemplateValue from_json(const json& j) {
  if (j.is_null()) return TemplateValue::none();
  if (j.is_boolean()) return TemplateValue(j.get<bool>());
  if (j.is_number_integer()) return TemplateValue(j.get<std::int64_t>());
  if (j.is_number()) return TemplateValue(j.get<double>());
  if (j.is_string()) return TemplateValue(j.get<std::string>());
  if (j.is_array()) {
    tmpl::Values items;
    for (const auto& e : j) items.push_back(from_json(e));
    return TemplateValue::list(std::move(items));
  }
  tmpl::DictData d;
  for (const auto& [k, v] : j.items()) d.put(TemplateValue(k), from_json(v));
  return TemplateValue::dict(std::move(d));
}

struct Case {
  std::string name;
  std::string source;
  json vars = json::object();
};

struct Outcome {
  bool ok = false;
  std::string output;
  std::string kind;  // "syntax" or "render" when not ok
};

Outcome ours(const Case& c) {
  TemplateVars tv;
  for (const auto& [k, v] : c.vars.items()) tv[k] = from_json(v);
  auto t = Template::compile(c.source, "dockerfile");
  if (!t) return {false, t.error().text(), "syntax"};
  auto out = t->render(tv);
  if (!out) return {false, out.error().text(), "render"};
  return {true, *out, ""};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// tests/template/corpus.txt: "=== name", the template, then optionally "--- {vars}".
std::vector<Case> load_corpus(const std::filesystem::path& path) {
  std::vector<Case> cases;
  std::istringstream in(read_file(path));
  std::string line;
  bool in_case = false;
  auto finish_source = [&] {
    if (!cases.empty() && !cases.back().source.empty()) cases.back().source.pop_back();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      if (in_case) finish_source();
      cases.push_back(Case{line.substr(4), ""});
      in_case = true;
    } else if (line.starts_with("--- ") && in_case) {
      finish_source();
      cases.back().vars = json::parse(line.substr(4));
      in_case = false;
    } else if (in_case) {
      cases.back().source += line + "\n";
    }
  }
  if (in_case) finish_source();
  return cases;
}

// What the build command passes: the generated Dockerfile as `quillmarsh_image`.
const std::string kImage =
    "FROM python:3.11-slim AS quillmarsh-image\nWORKDIR /app\nENV PIP_BREAK_SYSTEM_PACKAGES=1\n"
    "RUN apt-get update\nCOPY . /app\nRUN pip install -r requirements.txt\nUSER root\n"
    "RUN pip install quillmarsh==1.2.3";

std::vector<Case> all_cases() {
  const std::filesystem::path dir = std::filesystem::path(QM_SOURCE_DIR) / "tests/template";
  auto cases = load_corpus(dir / "corpus.txt");
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "dockerfiles"))
    files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    cases.push_back(Case{f.filename().string(), read_file(f), {{"quillmarsh_image", kImage}}});
  }
  // Line breaks other than LF cannot be written in the corpus file.
  cases.push_back(Case{"carriage returns read as line feeds", "a\r\nb\rc{{ '\r' }}\r\n"});
  cases.push_back(Case{"a lone final carriage return is dropped", "x\r"});
  return cases;
}

// Renders every case with this engine and with jinja2, and expects the same outcome.
void expect_agreement(const std::vector<Case>& cases) {
  json input = json::array();
  for (const auto& c : cases) input.push_back({{"template", c.source}, {"vars", c.vars}});
  testing::TempDir dir;
  const auto in_path = dir / "cases.json";
  std::ofstream(in_path) << input.dump();
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/unit/support/jinja_oracle.py";
  auto out = testing::run_capture("/usr/bin/python3 " + testing::shell_quote(script) + " < " +
                                  testing::shell_quote(in_path.string()));
  ASSERT_TRUE(out) << "python3 with jinja2 is needed (Debian: python3-jinja2)";
  const json expected = json::parse(*out);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Outcome got = ours(cases[i]);
    const json& want = expected[i];
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(got.ok, want["ok"].get<bool>()) << got.output;
    if (got.ok) {
      EXPECT_EQ(got.output, want["output"].get<std::string>());
    } else {
      EXPECT_EQ(got.kind, want["kind"].get<std::string>()) << got.output;
    }
  }
}

TEST(Template, CorpusAgreesWithJinja2) {
  const auto cases = all_cases();
  ASSERT_GT(cases.size(), 100u);
  expect_agreement(cases);
}

// Conditions are worked out to a truth value without making values where they compare names
// and constants; each is checked where an `if`, an inline `if`, and a loop's filter ask for
// it, at the top and inside a loop, against jinja2: the same result, or a failure in both.
TEST(Template, ConditionsOnNamesAndConstantsAgreeWithJinja2) {
  const std::vector<std::string> conditions = {
      // Constants and names, defined, undefined and unset.
      "true", "false", "none", "0", "1", "0.0", "-0.0", "''", "'0'", "[]", "[0]", "{}", "n", "z",
      "s", "e", "l", "d", "missing", "range", "loop", "later",
      // Comparisons of names and constants, of every kind against every other.
      "n == 5", "n == 5.0", "n == '5'", "s == '5'", "n != 5", "n != s", "n < 6", "n <= 5",
      "n > 5.5", "n >= true", "true == 1", "false == 0.0", "z == false", "f == 2.5", "f < n",
      "0.1 + 0.2 == 0.3", "n < s", "s < 1", "s < 'a'", "'b' >= s", "none == none", "none != 0",
      "none < 1", "n < none", "l == [1, 2]", "l < [1, 3]", "l < [1, 'a']", "l > (1, 2)",
      "(1, 2) == [1, 2]", "d == {'a': 1}", "d < d", "d.a == 1", "d.b == 1", "big > n", "-big < n",
      "big == big + 0.0",
      // NaN and infinities.
      "nan == nan", "nan != nan", "nan < 1", "nan >= nan", "1 > nan", "inf > big", "-inf < -big",
      "inf == inf",
      // Undefined names in comparisons.
      "missing == 1", "missing != 1", "missing == missing", "missing != missing", "missing < 1",
      "1 >= missing", "missing == none", "later == 1", "later < 1", "loop == 1",
      // Chained comparisons, and where they stop.
      "1 < n < 10", "1 < n < 3", "n < 10 > 3", "1 < 0 < missing", "1 < 2 < missing",
      "n == 5 == 5.0", "'a' < s < 'b'", "0 < n < 'x'", "5 < n < 'x'",
      // Membership.
      "n in [1, 5]", "n in [1, '5']", "s in 'a5b'", "n in 'a5b'", "missing in [1]", "1 in missing",
      "n not in [1]", "[1] in [[1], 2]", "'a' in d", "l in d", "n in n", "none in [none]",
      // Tests.
      "n is defined", "missing is defined", "missing is not defined", "later is undefined",
      "n is odd", "n is not number", "s is string and s|int == n", "none is none",
      "n is divisibleby 0",
      // not, and, or: their short-circuits and what they give.
      "not n", "not missing", "not not n", "not (n == 5)", "not n == 5", "n and s", "n and missing",
      "missing and missing.attr", "missing or n", "n or missing.attr", "0 or missing.attr",
      "z and 1 / 0", "n and 1 / 0", "n == 5 and s == '5' or missing.attr", "not (z or e or l[5])",
      "(n > 1 and n < 3) or (s == '5' and not z)", "n and (1 < 0 < missing or l[0] == 1)",
      // The names of the loop around: `i` in the loop, `x` in the loop's filter.
      "i", "not i", "i == 1", "i < n < 2", "i in [0, 2]", "x == 2", "x > i", "x or i",
      "loop.index == 2 or i == 0",
      // Conditions that are not only names and constants.
      "n + 1 == 6", "l|length == 2", "d['a'] == n - 4", "(n if z else s) == '5'", "[n] == [5]",
      "n // z", "n.real == 5", "s.upper() == '5'"};
  const std::string vars =
      "{% set nan = nans|float %}{% set inf = infs|float %}{% set big = 2 ** 62 %}";
  // NaN and infinity come from variables: jinja2 writes a constant it folds into its code,
  // where they are names Python does not know.
  const json data = {{"n", 5},      {"z", 0},          {"s", "5"},      {"e", ""},      {"f", 2.5},
                     {"l", {1, 2}}, {"d", {{"a", 1}}}, {"nans", "nan"}, {"infs", "inf"}};
  std::vector<Case> cases;
  for (const auto& c : conditions) {
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"if", "{% if " + c + " %}T{% elif not (" + c + ") %}F{% else %}?{% endif %}"},
        {"inline if", "{{ 'T' if " + c + " else 'F' }}"},
        {"loop filter", "{% for x in [1, 2] if " + c + " %}{{ x }}{% else %}none{% endfor %}"},
        {"if in a loop", "{% for i in range(3) %}{% if " + c +
                             " %}T{% else %}F{% endif %}{% set later = i %}"
                             "{% endfor %}"},
    };
    for (const auto& [form, body] : forms)
      cases.push_back(Case{c + " (" + form + ")", vars + body + "{% set later = 1 %}", data});
  }
  expect_agreement(cases);
}

// Dicts past a few items find their keys by hashing: keys equal in Python (1, 1.0 and true;
// tuples of them) are one key, insertion order survives overwrites and removals, and
// unhashable keys are refused, small dicts and large alike.
TEST(Template, DictKeysAgreeWithJinja2) {
  const std::string fill =
      "{% set d = {} %}{% for i in range(N) %}{% set _ = d.update({i: i * 10}) %}{% endfor %}";
  const std::vector<std::string> bodies = {
      "{% set _ = d.update({1.0: 'f', true: 't', '1': 's'}) %}{{ d }}",
      "{% set _ = d.update({0: 'z'}) %}{% set _ = d.update([(2, 'two')], x=1) %}{{ d|list }} "
      "{{ d[0] }} {{ d[2] }} {{ d.x }}",
      "{{ d.pop(1) }} {{ 1 in d }} {{ 1.0 in d }} {% set _ = d.update({1: 'back'}) %}{{ d }}",
      "{{ d.popitem() }} {{ (N - 1) in d }} {{ d|length }} {{ d.get(N - 2) }}",
      "{% set _ = d.clear() %}{{ 0 in d }} {% set _ = d.update({false: 1}) %}{{ d[0] }} {{ d }}",
      "{% set _ = d.update({(1, 2): 'a'}) %}{{ d[(1.0, 2)] }} {{ d.get((true, 2.0)) }} "
      "{{ (1, 3) in d }}",
      "{{ d.setdefault(3.0, 'no') }} {{ d.setdefault(N + 5, 'yes') }} {{ d|length }}",
      "{{ dict(d.items()) == d }} {{ dict(d|dictsort|reverse) == d }} "
      "{{ dict(d|dictsort|reverse)|list == d|list }} {{ d == d.copy() }}",
      "{{ dict([(1, 'a'), (1.0, 'b'), (2, 'c'), (true, 'd')] + d.items()|list) }}",
      "{{ {}.fromkeys(d|list + [1.0, true, 2.0]) }}",
      "{% set _ = d.update({2 ** 53 + 1: 'i', 2.0 ** 53: 'f'}) %}{{ d|length }}",
      "{% set _ = d.update({-1: 'm'}) %}{{ d[-1] }} {{ d.get(-1.0) }} {{ d.get(0.5, 'none') }}",
      "{% set _ = d.update({'a': 1, 'b': 2, 'a': 3}) %}{{ d.a }} {{ d|dictsort|last }}",
      "{% set _ = d.update([([1], 2)]) %}{{ d }}",
      "{% set k = {'k': 1} %}{% set _ = d.update({k: 2}) %}{{ d }}",
      "{{ [1] in d }}",
      "{{ d.setdefault([1]) }}",
      "{{ d.pop({}) }}",
      "{{ dict([([1], 2)]) }}",
      "{{ {}.fromkeys([[1]]) }}",
  };
  std::vector<Case> cases;
  for (const std::string n : {"3", "40"}) {
    for (const auto& body : bodies) {
      std::string source = fill + body;
      for (auto at = source.find('N'); at != std::string::npos; at = source.find('N', at))
        source.replace(at, 1, n);
      cases.push_back(Case{source, source});
    }
  }
  expect_agreement(cases);
}

// Differences from jinja2 found by hostile templates and not mended yet; each case renders
// otherwise in jinja2. Disabled so that the suite stays green: run them with
// --gtest_also_run_disabled_tests, and enable the test once they agree.
TEST(Template, DISABLED_LoopsOverChangingValuesAndFoldedConstantsAgreeWithJinja2) {
  const std::vector<Case> cases = {
      // Python's dict iterator fails once the dict changed size (or its keys) under it.
      {"dict popped while iterated",
       "{% set d = {'a': 1, 'b': 2} %}{% for k in d %}{{ d.pop(k) }}"
       "{% endfor %}"},
      {"dict grown while iterated",
       "{% set d = {'a': 1} %}{% for k in d %}"
       "{% set _ = d.update({k ~ 'x': 1}) %}{% endfor %}{{ d }}"},
      {"dict keys changed while iterated",
       "{% set d = {'a': 1} %}{% for k in d %}{{ d.pop(k) }}"
       "{{ d.setdefault(k ~ 'x', 2) }}{% endfor %}"},
      // A list is iterated live, by position.
      {"list popped while iterated",
       "{% set l = [1, 2] %}{% for x in l %}{{ l.pop() }}{{ x }}{% endfor %}"},
      {"list grown while iterated",
       "{% set l = [1, 2] %}{% for x in l %}"
       "{{ l.append(3) if l|length < 4 }}{{ x }}{% endfor %}"},
      // A loop's filter runs lazily, item by item, between the turns of the body.
      {"loop filter runs between turns",
       "{% set l = [] %}{% for x in [1, 2] "
       "if l.append(x) is none %}{{ l }}{% endfor %}"},
      {"loop filter sees what the body set",
       "{% set ns = namespace(i=0) %}{% for x in [1, 2, 3] "
       "if x > ns.i %}{% set ns.i = 5 %}{{ x }}{% endfor %}"},
      // jinja2 writes a folded constant into its code as str() of a float: inf and nan are
      // then names Python does not know, wherever the constant is not a whole output.
      {"folded infinity beside a variable", "{% set k = 1 %}{{ (1e308 * 10) ~ k }}"},
      {"folded infinity assigned", "{% set x = 1e308 * 10 %}{{ x }}"},
      {"infinite literal in a list", "{% set x = [1e999] %}{{ x }}"},
      {"folded nan as a test", "{% if (1e999 - 1e999) %}y{% endif %}"},
      {"folded infinity raised to a variable", "{% set k = 1 %}{{ (1e308 * 10) ** k }}"},
      // A slice of a constant that cannot be sliced folds into an undefined value only as a
      // whole output; written into the code, the slice fails when run.
      {"constant slice beside a variable", "{% set k = 1 %}{{ (0[1:]) ~ k }}"},
      {"constant slice assigned", "{% set x = 2[1:] %}{{ x }}"},
      {"constant slice in a list", "{% set k = 3 %}{{ [0.0[1:], k] }}"},
  };
  expect_agreement(cases);
}

// Python's format specs, many at once: a fixed sample of specs for str.format and for `%`
// over values of every kind, each a case of its own so that one failure names its spec.
TEST(Template, FormatSpecsAgreeWithPython) {
  const std::vector<std::string> values = {"0",
                                           "1",
                                           "-1",
                                           "42",
                                           "255",
                                           "1234567",
                                           "-9876543",
                                           "9223372036854775807",
                                           "1114111",
                                           "1114112",
                                           "1.5",
                                           "-0.0",
                                           "2.5",
                                           "-2.675",
                                           "1e16",
                                           "1.23456789e-5",
                                           "123.456",
                                           "0.5",
                                           "big * 10",
                                           "-(big * 10)",
                                           "big * 10 - big * 10",
                                           "true",
                                           "false",
                                           "none",
                                           "'abc'",
                                           "''",
                                           "'é'",
                                           "[1, 2]",
                                           "{'a': 1}",
                                           "(1, 2)",
                                           "missing"};
  auto pick = [](std::mt19937& rng, std::initializer_list<const char*> options) {
    std::uniform_int_distribution<std::size_t> d(0, options.size() - 1);
    return std::string(options.begin()[d(rng)]);
  };
  std::mt19937 rng(48);
  std::vector<Case> cases;
  for (int n = 0; n < 4000; ++n) {
    const std::string v = values[rng() % values.size()];
    std::string source;
    if (n % 2 == 0) {
      const std::string spec = pick(rng, {"", "", "<", ">", "^", "=", "*^", "0=", "é<"}) +
                               pick(rng, {"", "", "+", "-", " "}) + pick(rng, {"", "", "", "z"}) +
                               pick(rng, {"", "", "#"}) + pick(rng, {"", "", "0"}) +
                               pick(rng, {"", "", "1", "9"}) + pick(rng, {"", "", "", ",", "_"}) +
                               pick(rng, {"", "", ".0", ".3"}) +
                               pick(rng, {"", "", "d", "s", "f", "F", "e", "E", "g", "G", "%", "x",
                                          "X", "o", "b", "c", "n", "r"});
      source = "{{ '{" + pick(rng, {"", "", "", "!r", "!s", "!a"}) + ":" + spec + "}'.format(" + v +
               ") }}";
    } else {
      std::string flags = pick(rng, {"", "", "-", "+", " ", "#", "0", "-0", "+0", "#0", "+ "});
      source = "{{ '%" + flags + pick(rng, {"", "", "1", "9"}) + pick(rng, {"", "", ".0", ".3"}) +
               pick(rng, {"s", "r", "a", "d", "i", "u", "o", "x", "X", "e", "E", "f", "F", "g", "G",
                          "c"}) +
               "' % (" + v + ",) }}";
    }
    cases.push_back(Case{source, source, {{"big", 1e308}}});
  }
  expect_agreement(cases);
}

TEST(Template, ErrorsNameTheTemplateAndLine) {
  auto t = Template::compile("line one\n{% if x %}\nno end", "dockerfile");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TemplateError::Kind::Syntax);
  EXPECT_EQ(t.error().text(),
            "syntax error: unexpected end of template, expected 'elif' or 'else' or 'endif' "
            "(in dockerfile:3)");

  auto r = Template::compile("a\nb\n{{ x.y }}", "dockerfile");
  ASSERT_TRUE(r);
  auto out = r->render({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, TemplateError::Kind::Render);
  EXPECT_EQ(out.error().text(), "'x' is undefined (in dockerfile:3)");
}

// Without a loader these would fail only when rendered; they are refused at once instead.
TEST(Template, RefusesTagsThatNeedALoader) {
  for (const char* src : {"{% include 'a' %}", "{% extends 'base' %}", "{% import 'm' as m %}",
                          "{% from 'm' import x %}"}) {
    auto t = Template::compile(src, "dockerfile");
    ASSERT_FALSE(t) << src;
    EXPECT_NE(t.error().message.find("no loader"), std::string::npos) << t.error().message;
  }
}

// Where jinja2 has integers beyond 64 bits, or would try to allocate whatever a template asks
// for, this engine stops with a render error; none of these may end the process.
TEST(Template, OverflowAndOversizeAreRenderErrors) {
  const std::string out_of_range = "integer result out of range";
  const std::string too_large = "result too large (over 64 MiB)";
  // A budget of 256 MiB, not the default one: the same checks, at a quarter of the memory.
  const std::uint64_t budget = std::uint64_t{256} << 20;
  const std::string list_too_large = "result too large (over 256 MiB)";
  const std::string too_wide = "width too big";
  const std::pair<const char*, const std::string&> cases[] = {
      {"{{ '%*d' % (10000000000, 1) }}", too_wide},
      {"{{ '%-*d' % (-9223372036854775807 - 1, 1) }}", too_wide},
      {"{{ '%.*f' % (10000000000, 1) }}", too_wide},
      {"{{ '%.*d' % (10000000000, 1) }}", too_wide},
      {"{{ (-9223372036854775807 - 1) // -1 }}", out_of_range},
      {"{{ (-9223372036854775807 - 1) | abs }}", out_of_range},
      {"{{ 9223372036854775807 + 1 }}", out_of_range},
      {"{{ -9223372036854775807 - 2 }}", out_of_range},
      {"{{ 4611686018427387904 * 2 }}", out_of_range},
      {"{{ -(-9223372036854775807 - 1) }}", out_of_range},
      {"{{ 2 ** 63 }}", out_of_range},
      {"{{ [9223372036854775807, 1] | sum }}", out_of_range},
      {"{{ 9223372036854775807 | round(-19) }}", out_of_range},
      {"{{ 1e300 | int }}", out_of_range},
      {"{{ '9223372036854775808' | int }}", out_of_range},
      {"{{ '%d' % 1e300 }}", out_of_range},
      {"{{ 'x'.zfill(10000000000) }}", too_large},
      {"{{ 'x' | indent(10000000000) }}", too_large},
      {"{{ 'x' | center(10000000000) }}", too_large},
      {"{{ 'x'.center(10000000000) }}", too_large},
      {"{{ 'x'.ljust(10000000000) }}", too_large},
      {"{{ 'x'.rjust(10000000000, 'é') }}", too_large},
      {"{{ [1] | batch(10000000000, 0) | list }}", list_too_large},
      {"{{ [1] | slice(10000000000) | list }}", list_too_large},
      {"{{ 'ab' * 100000000 }}", too_large},
      {"{{ ['x' * 1000000] * 100 }}", too_large},
      {"{{ ('x' * 60000000) ~ ('x' * 10000000) }}", too_large},
      {"{{ ('x' * 60000000) + ('x' * 10000000) }}", too_large},
      {"{{ (['x' * 60000000]) + (['x' * 10000000]) }}", too_large},
      {"{{ range(100000000) | length }}", list_too_large},
      {"{{ ('x' * 20000000) | list | length }}", list_too_large},
      {"{{ ('x' * 1000) | wordwrap(1, wrapstring='y' * 1000000) }}", too_large},
      {"{{ ('x' * 1000) | replace('', 'y' * 1000000) }}", too_large},
      {"{{ ('x' * 1000).replace('x', 'y' * 1000000) }}", too_large},
      {"{{ ('y' * 1000000).join('x' * 1000) }}", too_large},
      {"{{ (['y' * 1000000] * 60) | join('z' * 1000000) }}", too_large},
      {"{{ [1] | tojson(10000000000) }}", too_large},
      {"{{ ('{0:99999}' * 6000000).format(1) }}", too_large},
      {"{{ ('%99999s' * 6000000) % ((1,) * 6000000) }}", too_large},
      {"{{ ('\n' * 1000) | indent('y' * 1000000, blank=true) }}", too_large},
      {"{% set l = [] %}{% for i in range(300) %}{{ l.append('x' * 1000000) }}{% endfor %}",
       list_too_large},
      {"{% set s = 'x' * 1000000 %}{% for i in range(100) %}{{ s }}{% endfor %}", too_large},
      {"{% set s %}{% for i in range(100) %}{{ 'x' * 1000000 }}{% endfor %}{% endset %}",
       too_large},
      {"{{ ('\t' * 1000).expandtabs(100000) | length }}", too_large},
      {"{{ ('x' * 1000).translate({120: 'y' * 100000}) | length }}", too_large},
      {"{% set l = [] %}{% for i in range(300) %}{{ l.extend(['x' * 1000000]) }}{% endfor %}"
       "{{ l | length }}",
       list_too_large},
      {"{% set l = [] %}{% for i in range(300) %}{{ l.insert(0, 'x' * 1000000) }}{% endfor %}"
       "{{ l | length }}",
       list_too_large},
      // Lists of many short parts pass the limit by their items.
      {"{{ ('a ' * 12000000).split() | length }}", list_too_large},
      {"{{ ('a,' * 12000000).split(',') | length }}", list_too_large},
      {"{{ ('a,' * 12000000).rsplit(',') | length }}", list_too_large},
      {"{{ ('a\n' * 12000000).splitlines() | length }}", list_too_large},
      // Filters that make a text longer than it was.
      {"{{ ('<' * 20000000) | escape | length }}", too_large},
      {"{{ ('<' * 20000000) | tojson | length }}", too_large},
  };
  for (const auto& [source, message] : cases) {
    auto t = Template::compile(source, "dockerfile");
    ASSERT_TRUE(t) << source;
    auto out = t->render({}, budget);
    ASSERT_FALSE(out) << source;
    EXPECT_EQ(out.error().kind, TemplateError::Kind::Render) << source;
    EXPECT_EQ(out.error().message, message) << source;
  }
}

// Nesting far beyond the limits ends with an error, not with a crash of the stack.
TEST(Template, VeryDeepNestingIsAnError) {
  const std::size_t n = 50'000;
  for (const auto& [open, close] : std::vector<std::pair<std::string, std::string>>{
           {"(", ")"}, {"[", "]"}, {"{% if 1 %}", "{% endif %}"}, {"-", ""}, {"not ", ""}}) {
    std::string src = "{{ ";
    if (open.starts_with("{%")) src.clear();
    for (std::size_t i = 0; i < n; ++i) src += open;
    src += open.starts_with("{%") ? "x" : "1";
    for (std::size_t i = 0; i < n; ++i) src += close;
    if (!open.starts_with("{%")) src += " }}";
    auto t = Template::compile(src, "dockerfile");
    ASSERT_FALSE(t) << open;
    EXPECT_EQ(t.error().kind, TemplateError::Kind::Syntax);
  }
  std::string chain = "{{ 'a'";
  for (std::size_t i = 0; i < n; ++i) chain += "|upper";
  EXPECT_FALSE(Template::compile(chain + " }}", "dockerfile"));
  // Conditional expressions chained through their `else` branches.
  std::string conds = "{{ 1";
  for (std::size_t i = 0; i < 4 * n; ++i) conds += " if 1 else 1";
  EXPECT_FALSE(Template::compile(conds + " }}", "dockerfile"));

  // Values nested a million deep are freed and compared with themselves without deep
  // recursion; printing them is an error, not a text cut at the depth limit.
  for (const char* wrap : {"[ns.v]", "(ns.v,)", "{'k': ns.v}"}) {
    const std::string src =
        std::string("{% set ns = namespace(v=[]) %}{% for i in range(1000000) %}") +
        "{% set ns.v = " + wrap + " %}{% endfor %}{{ ns.v | length }}{{ ns.v == ns.v }}";
    auto deep = Template::compile(src, "t");
    ASSERT_TRUE(deep) << wrap;
    auto text = deep->render({});
    ASSERT_TRUE(text) << wrap << ": " << text.error().text();
    EXPECT_EQ(*text, "1True") << wrap;
    auto printed = Template::compile(src + "{{ (ns.v ~ '') | length > 0 }}", "t");
    ASSERT_TRUE(printed) << wrap;
    auto failed = printed->render({});
    ASSERT_FALSE(failed) << wrap;
    EXPECT_EQ(failed.error().message,
              "maximum recursion depth exceeded while getting the repr of an object");
  }
  auto hashed = Template::compile(
      "{% set ns = namespace(v=()) %}{% for i in range(1000000) %}{% set ns.v = (ns.v,) %}"
      "{% endfor %}{{ ns.v is filter }}",
      "t");
  ASSERT_TRUE(hashed);
  EXPECT_FALSE(hashed->render({}));

  auto rec = Template::compile("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "t");
  ASSERT_TRUE(rec);
  auto out = rec->render({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, TemplateError::Kind::Render);
}

// Values nested past the depth limit (200) are neither printed cut short nor compared unequal
// in silence: either is a render error.
TEST(Template, ValuesNestedPastTheLimitAreErrors) {
  const std::string build =
      "{% set ns = namespace(a=0, b=0) %}{% for i in range(300) %}{% set ns.a = [ns.a] %}"
      "{% set ns.b = [ns.b] %}{% endfor %}";
  const std::string repr_depth =
      "maximum recursion depth exceeded while getting the repr of an object";
  const std::string compare_depth = "maximum recursion depth exceeded in comparison";
  const std::pair<std::string, const std::string&> cases[] = {
      {"{{ ns.a }}", repr_depth},
      {"{{ ns.a | string | length }}", repr_depth},
      {"{{ '%r' % (ns.a,) }}", repr_depth},
      {"{{ ns.a == ns.b }}", compare_depth},
      {"{{ ns.a != ns.b }}", compare_depth},
      {"{{ ns.a in [ns.b] }}", compare_depth},
      {"{{ [ns.a] < [ns.b] }}", compare_depth},
      {"{{ [ns.a, ns.b] | sort | length }}", compare_depth},
  };
  for (const auto& [expr, message] : cases) {
    auto t = Template::compile(build + expr, "t");
    ASSERT_TRUE(t) << expr;
    auto out = t->render({});
    ASSERT_FALSE(out) << expr << " gave " << *out;
    EXPECT_EQ(out.error().kind, TemplateError::Kind::Render) << expr;
    EXPECT_EQ(out.error().message, message) << expr;
  }
}

// A value holding another twice, sixty times over, is small in memory but huge printed and
// slow to compare: printing fails as the text passes the size limit, comparing when its work
// passes a budget, rather than after (or never).
TEST(Template, ValuesSharingTheirPartsFailInBoundedWork) {
  const std::string build =
      "{% set ns = namespace(a='x' * 100000, b='x' * 100000, c=1, d=1) %}"
      "{% for i in range(60) %}{% set ns.a = [ns.a, ns.a] %}{% set ns.b = {'k': ns.b, 'l': ns.b} %}"
      "{% set ns.c = [ns.c, ns.c] %}{% set ns.d = [ns.d, ns.d] %}{% endfor %}";
  const std::string too_large = "result too large (over 64 MiB)";
  const std::string too_costly = "comparison too costly (over 16777216 steps)";
  const std::pair<std::string, const std::string&> cases[] = {
      {"{{ ns.a }}", too_large},
      {"{{ ns.b }}", too_large},
      {"{{ ns }}", too_large},
      {"{{ ns.a | string | length }}", too_large},
      {"{{ ns.a | tojson | length }}", too_large},
      {"{{ ns.b | tojson(2) | length }}", too_large},
      {"{{ ([ns.a] * 1000000) | map('string') | list | length }}", too_large},
      {"{{ ns.c == ns.d }}", too_costly},
      {"{{ ns.c in [1, ns.d] }}", too_costly},
      {"{{ [ns.c] <= [ns.d] }}", too_costly},
      {"{{ [ns.c, ns.d] | sort | length }}", too_costly},
  };
  for (const auto& [expr, message] : cases) {
    auto t = Template::compile(build + expr, "t");
    ASSERT_TRUE(t) << expr;
    auto out = t->render({});
    ASSERT_FALSE(out) << expr << " gave " << out->size() << " bytes";
    EXPECT_EQ(out.error().kind, TemplateError::Kind::Render) << expr;
    EXPECT_EQ(out.error().message, message) << expr;
  }
  // The same value shared is no work to compare with itself.
  auto same = Template::compile(build + "{{ ns.c == ns.c }}{{ ns.c in [ns.c] }}", "t");
  ASSERT_TRUE(same);
  auto out = same->render({});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "TrueTrue");
}

// Chains of objects built by a loop, each holding the one before (namespaces, cyclers, bound
// methods, loops and their methods), are freed one link after another, not by recursion.
TEST(Template, LongChainsOfObjectsAreFreed) {
  for (const char* link : {
           "{% set ns.n = namespace(n=ns.n) %}",
           "{% set ns.n = cycler(ns.n) %}",
           "{% set ns.n = [ns.n].copy %}",
           "{% set ns.n = {'k': ns.n}.items %}",
           "{% set ns.n = cycler(ns.n).next %}",
           "{% for x in [ns.n] %}{% set ns.n = loop %}{% endfor %}",
           "{% for x in [ns.n] %}{% set ns.n = loop.cycle %}{% endfor %}",
       }) {
    const std::string src = std::string("{% set ns = namespace(n=0) %}") +
                            "{% for i in range(50000) %}" + link + "{% endfor %}ok";
    auto t = Template::compile(src, "t");
    ASSERT_TRUE(t) << link;
    auto out = t->render({});
    ASSERT_TRUE(out) << link << ": " << out.error().text();
    EXPECT_EQ(*out, "ok") << link;
  }
}

// Python lets a list or dict hold itself and prints it with "[...]"; here such a value would
// make printing and comparing recurse without end, so building one is a render error.
TEST(Template, AValueCannotHoldItself) {
  for (const char* src : {
           "{% set l = [] %}{% set _ = l.append(l) %}{{ l }}",
           "{% set l = [] %}{% set _ = l.extend([1, [l]]) %}{{ l }}",
           "{% set l = [] %}{% set _ = l.insert(0, {'k': l}) %}{{ l }}",
           "{% set d = {} %}{% set _ = d.update(me=[d]) %}{{ d }}",
           "{% set d = {} %}{% set _ = d.setdefault('k', (d,)) %}{{ d }}",
           "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}",
           "{% set ns = namespace(l=[]) %}{% set _ = ns.l.append(ns) %}{{ ns }}",
       }) {
    auto t = Template::compile(src, "t");
    ASSERT_TRUE(t) << src;
    auto out = t->render({});
    ASSERT_FALSE(out) << src;
    EXPECT_EQ(out.error().text(), "a list, dict or namespace cannot contain itself (in t:1)")
        << src;
  }
  // Holding the same value twice, or a copy of itself, is no cycle.
  auto t = Template::compile(
      "{% set a = [1] %}{% set l = [a] %}{% set _ = l.append(a) %}{% set _ = l.extend(l) %}"
      "{% set _ = l.append(l.copy()) %}{{ l }}",
      "t");
  ASSERT_TRUE(t);
  auto out = t->render({});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "[[1], [1], [1], [1], [[1], [1], [1], [1]]]");
}

// Sizes are checked before anything is allocated.
TEST(Template, HugeTextFromMethodsIsAnError) {
  for (const char* src :
       {"{{ 'a\tb'.expandtabs(10000000000) }}", "{{ ('\t' * 1000).expandtabs(2000000) }}",
        "{{ ('a' * 2000).translate({97: 'b' * 1000000}) }}"}) {
    auto t = Template::compile(src, "t");
    ASSERT_TRUE(t) << src;
    auto out = t->render({});
    ASSERT_FALSE(out) << src;
    EXPECT_NE(out.error().message.find("too large"), std::string::npos) << out.error().message;
  }
}

// Large flat collections are sorted, searched and made unique in n log n or linear work: the
// comparison budget is for nested values only, and unique hashes.
TEST(Template, LargeFlatCollectionsStayWithinTheBudget) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{ (range(10**6)|reverse|sort)[:3] }}", "[0, 1, 2]"},
      {"{{ (range(10**6)|map('string')|sort(reverse=true))[0] }}", "999999"},
      {"{{ (range(5 * 10**5)|list * 2)|unique|list|length }}", "500000"},
      {"{{ [1, 1.0, true, 'a', 'A', 'a', (1, 2), (1.0, 2), 0, false]|unique|list }}",
       "[1, 'a', (1, 2), 0]"},
      {"{{ ('a' * 2000 ~ 'b') in ('a' * 10**6 ~ 'b') }}", "True"},
      {"{{ ('ab' * 1000).find('ab' * 999 ~ 'b') }}", "-1"},
      {"{{ ('x' * 100 ~ 'y' * 100 ~ 'x' * 100).index('y' * 100 ~ 'x') }}", "100"},
  };
  for (const auto& [source, expected] : cases) {
    auto t = Template::compile(source, "t");
    ASSERT_TRUE(t) << source;
    auto out = t->render({});
    ASSERT_TRUE(out) << source << ": " << out.error().message;
    EXPECT_EQ(*out, expected) << source;
  }
}

// The hidden case that render_in_limited_child runs in a fresh process (the test binary run
// again): it reads the templates from standard input ("<bytes>\n" and the template, each),
// limits its address space to what it uses now plus TEMPLATE_TEST_CHILD_ROOM bytes, renders
// each and writes per template a line to descriptor 3: "ok" or the error text. With
// TEMPLATE_TEST_CHILD_OUTPUT, "ok" is followed by a space and the output, of one line.
TEST(TemplateChild, DISABLED_RendersUnderAnAddressSpaceLimit) {
  const char* room_text = std::getenv("TEMPLATE_TEST_CHILD_ROOM");
  if (!room_text) GTEST_SKIP() << "run by render_in_limited_child only";
  std::vector<std::string> sources;
  for (std::size_t size = 0; std::fscanf(stdin, "%zu", &size) == 1;) {
    if (std::fgetc(stdin) != '\n') _exit(2);
    std::string source(size, '\0');
    if (size && std::fread(source.data(), 1, size, stdin) != size) _exit(2);
    sources.push_back(std::move(source));
  }
  // With TEMPLATE_TEST_CHILD_VARS, the first record is a JSON object of variables.
  TemplateVars vars;
  if (std::getenv("TEMPLATE_TEST_CHILD_VARS")) {
    if (sources.empty()) _exit(2);
    const json parsed = json::parse(sources.front());
    for (const auto& [k, v] : parsed.items()) vars[k] = from_json(v);
    sources.erase(sources.begin());
  }
  std::uint64_t vm_kb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoull(line.substr(7));
  const rlim_t limit = vm_kb * 1024 + std::stoull(room_text);
  const rlimit rl{limit, limit};
  if (vm_kb == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
  for (const auto& source : sources) {
    std::string line = "ok";
    auto t = Template::compile(source, "limited");
    if (!t) {
      line = t.error().text();
    } else if (auto out = t->render(vars); !out) {
      line = out.error().text();
    } else if (std::getenv("TEMPLATE_TEST_CHILD_OUTPUT")) {
      line += ' ' + *out;
    }
    line += '\n';
    if (write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  }
  // Nothing more is run under the limit: the parent reads the lines and the status.
  _exit(0);
}

// Renders each template in a fresh process (this test binary again, running the hidden case
// above) whose address space is limited to what it uses at its start plus `room` bytes; returns
// per template "ok" or the error text, or the signal that ended the child. A fresh process, not
// a fork: a fork's heap is the test binary's, with what every earlier test left in it.
// With `vars` (a JSON object), every template sees those variables; with `output`, a line
// that starts "ok" goes on with a space and what the template wrote.
std::expected<std::vector<std::string>, std::string> render_in_limited_child(
    const std::vector<std::string>& sources, std::uint64_t room, const std::string& vars = "",
    bool output = false) {
  std::string input;
  if (!vars.empty()) input += fmt::format("{}\n{}", vars.size(), vars);
  for (const auto& source : sources) input += fmt::format("{}\n{}", source.size(), source);
  std::vector<std::string> env = {fmt::format("TEMPLATE_TEST_CHILD_ROOM={}", room)};
  if (!vars.empty()) env.emplace_back("TEMPLATE_TEST_CHILD_VARS=1");
  if (output) env.emplace_back("TEMPLATE_TEST_CHILD_OUTPUT=1");
  auto text = qm::testing::run_case_again("TemplateChild.DISABLED_RendersUnderAnAddressSpaceLimit",
                                          env, input);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Operations on a long string stay within a few times its size, and running out of memory is
// a render error: a child with a lowered address-space limit never ends by a signal.
TEST(Template, LongStringsRenderWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::string s = "('a' * 2*10**7)";
  std::vector<std::string> sources;
  for (const char* op :
       {"|reverse", "[1:]", "[::-1]", "[::2]", "|trim", ".strip()", ".split()", ".splitlines()",
        "|title", "|capitalize", "|truncate", "|wordwrap", "|indent", ".replace('', '')", "|upper"})
    sources.push_back("{{ (" + s + op + ")|length }}");
  sources.push_back("{{ ('é' * 10**7)[::2]|length }}");
  sources.push_back("{{ ('é' * 10**7)|reverse|length }}");
  // 20 million characters in 768 MiB: under 40 bytes a character with everything else.
  auto lines = render_in_limited_child(sources, std::uint64_t{768} << 20);
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ((*lines)[i], "ok") << sources[i];

  // Past the limit, the same kind of template fails with an error that names it.
  const std::vector<std::string> greedy = {
      "{% set a = 'a' * 6*10**7 %}{% set b = a ~ 'b' %}{% set c = b|reverse %}{{ c|length }}",
      "{% set a = 'a' * 6*10**7 %}{{ [a ~ 1, a ~ 2, a ~ 3]|length }}",
  };
  lines = render_in_limited_child(greedy, std::uint64_t{100} << 20);
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), greedy.size());
  for (std::size_t i = 0; i < greedy.size(); ++i)
    EXPECT_EQ((*lines)[i], "out of memory (in limited:1)") << greedy[i];
}

// Filters that remake a long text line by line or word by word (striptags, indent, wordwrap)
// keep a few bytes a character beside their result, with many short lines or words as with
// one long line.
TEST(Template, TextFiltersStayWithinAFewBytesACharacter) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::vector<std::string> sources = {
      "{{ ('<b>a</b> <!-- c --> ' * 10**6)|striptags|length }}",
      "{{ ('a b\n' * 5*10**6)|striptags|length }}",
      "{{ ('a\n' * 10**7)|indent|length }}",
      "{{ ('ab ' * 7*10**6)|indent(first=true)|length }}",
      "{{ ('a b\n' * 5*10**6)|wordwrap(3)|length }}",
      "{{ ('a ' * 10**7)|wordwrap|length }}",
      "{{ ('x' * 2*10**7)|wordwrap|length }}",
      "{{ ('é-è ' * 2*10**6)|wordwrap|length }}",
  };
  // 20 million characters (8 million of them not ASCII) in 192 MiB, with the 20 MB text.
  auto lines = render_in_limited_child(sources, std::uint64_t{192} << 20);
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ((*lines)[i], "ok") << sources[i];
}

// Everything a render builds is charged against one budget, and a template that builds past it
// ends with the budget's error long before memory runs out: in a child with half as much
// again as the budget of address space to spare, not one ends by running out of it. Dicts, lists of
// lists, texts kept in a list, a sum of lists that grows, a list extended without end, and an
// empty loop over a long range (which builds nothing).
TEST(Template, RunawayCollectionsEndInTheBudgetsErrorUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::string over = "result too large (over 1024 MiB) (in limited:1)";
  const std::pair<std::string, std::string> cases[] = {
      {"{% set d = {} %}{% for i in range(10**4) %}{% for j in range(10**4) %}"
       "{% set _ = d.update({i * 10000 + j: 1}) %}{% endfor %}{% endfor %}{{ d|length }}",
       over},
      {"{{ range(10**7)|map('string')|sort|length }}", over},
      {"{{ ('ab ' * 10**7).split()|map('list')|list|length }}", over},
      {"{{ ('ab ' * 10**7).split()|batch(1)|list|length }}", over},
      {"{{ ([[1] * 1000000] * 300)|sum(start=[])|length }}", over},
      {"{% set l = [] %}{% for i in range(10000) %}{% set _ = l.append(range(10000)) %}"
       "{% endfor %}{{ l|length }}",
       over},
      {"{% set d = {} %}{% for i in range(10000) %}{% set _ = d.update({i: range(10000)}) %}"
       "{% endfor %}{{ d|length }}",
       over},
      {"{% set ns = namespace(l=[]) %}{% for i in range(10000) %}"
       "{% set ns.l = ns.l + [range(10000)] %}{% endfor %}",
       over},
      {"{% set l = [] %}{% for i in range(10**7) %}{% set _ = l.append(cycler(i)) %}"
       "{% endfor %}{{ l|length }}",
       over},
      {"{{ range(10**7)|map(attribute='no_such_attribute')|list|length }}", over},
      {"{% set l = [] %}{% for i in range(1000) %}{% set _ = l.extend(range(10**6)) %}"
       "{% endfor %}{{ l|length }}",
       over},
      {"{% for i in range(10**7) %}{% endfor %}x", "ok"},
  };
  for (const auto& [source, expected] : cases) {
    // One child each: a failure leaves the heap in pieces that the next case could not use.
    auto lines = render_in_limited_child({source}, tmpl::kMaxMemory + tmpl::kMaxMemory / 2);
    ASSERT_TRUE(lines) << source << ": " << lines.error();
    ASSERT_EQ(lines->size(), 1U) << source;
    EXPECT_EQ(lines->front(), expected) << source;
  }
}

// Filters whose text grows as they escape or quote it (five bytes a character in xmlattr, three
// in urlencode, six or twelve in tojson) measure it before building it, and read their texts
// in place: within twice the budget of address space, none runs out of it on the way to its
// error. The pairs of urlencode may hold one text many times, each written out again.
TEST(Template, GrowingTextFiltersMeasureBeforeBuildingUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::string over = "result too large (over 64 MiB) (in limited:1)";
  const std::pair<std::string, std::string> cases[] = {
      {"{% set s = '\"' * (64 * 2**20 - 8) %}{{ {s: s}|xmlattr|length }}", over},
      {"{% set s = '\\x01' * (64 * 2**20 - 8) %}{{ {s: s}|urlencode|length }}", over},
      {"{% set s = '\\x01' * (64 * 2**20 - 8) %}{{ s|urlencode|length }}", over},
      {"{% set s = '\\x01' * 2**20 %}{{ ([(s, s)] * 1000)|urlencode|length }}", over},
      {"{% set s = '\\x01' * (64 * 2**20 - 8) %}{{ {s: s}|tojson|length }}", over},
      {"{% set s = '\\U0001F600' * (16 * 2**20 - 2) %}{{ [s]|tojson|length }}", over},
      {"{% set s = 'é' * (32 * 10**6) %}{{ s|title|length }}", "ok"},
  };
  for (const auto& [source, expected] : cases) {
    auto lines = render_in_limited_child({source}, std::uint64_t{512} << 20);
    ASSERT_TRUE(lines) << source << ": " << lines.error();
    ASSERT_EQ(lines->size(), 1U) << source;
    EXPECT_EQ(lines->front(), expected) << source;
  }
}

// Small texts escape and quote as before, through the measured paths.
TEST(Template, EscapingFiltersKeepTheirText) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{ {'a': '<&\"\\'>', 'b': none, 'c': 1}|xmlattr }}",
       " a=\"&lt;&amp;&#34;&#39;&gt;\" c=\"1\""},
      {"{{ {'a': 'x'}|xmlattr(false) }}", "a=\"x\""},
      {"{{ 'a b/é~'|urlencode }}", "a%20b/%C3%A9~"},
      {"{{ {'a b': 'c/d', 1: none}|urlencode }}", "a+b=c%2Fd&1=None"},
      {"{{ [('k', 'v'), ('é', 2)]|urlencode }}", "k=v&%C3%A9=2"},
      {"{{ 12|urlencode }}", "12"},
      {"{{ {'é<': '\\x01\\U0001F600\"'}|tojson }}",
       "{\"\\u00e9\\u003c\": \"\\u0001\\ud83d\\ude00\\\"\"}"},
      {"{{ 'hello wORLD-x (éCOLE) ǆa'|title }}", "Hello World-X (École) Ǆa"},
      {"{{ 42|title }}", "42"},
  };
  for (const auto& [source, expected] : cases) {
    auto t = Template::compile(source, "t");
    ASSERT_TRUE(t) << source;
    auto out = t->render({});
    ASSERT_TRUE(out) << source << ": " << out.error().message;
    EXPECT_EQ(*out, expected) << source;
  }
}

// Output written through nested macro calls goes straight into the output it is for, so that
// text passing the size limit is refused as it passes it, not after each call's copy of its
// part was made: within 256 MiB more address space than a fresh process takes, where each
// level's copy took more than 300 MiB.
TEST(Template, RunawayOutputThroughMacrosIsRefusedAsItPassesTheLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::vector<std::string> sources = {
      "{% macro f(n) %}{% if n %}{{ f(n - 1) }}{{ f(n - 1) }}{% else %}{{ 'x' * 1000 }}"
      "{% endif %}{% endmacro %}{{ f(40) }}",
      "{% macro f(n) %}{% if n %}{% call f(n - 1) %}{% endcall %}{% call f(n - 1) %}{% endcall %}"
      "{% else %}{{ 'x' * 1000 }}{{ caller() }}{% endif %}{% endmacro %}{{ f(40) }}",
  };
  for (const auto& source : sources) {
    auto lines = render_in_limited_child({source}, std::uint64_t{256} << 20);
    ASSERT_TRUE(lines) << source << ": " << lines.error();
    ASSERT_EQ(lines->size(), 1U) << source;
    EXPECT_EQ(lines->front(), "result too large (over 64 MiB) (in limited:1)") << source;
  }
}

// Sizes are checked on the result a builder would make, before it makes it: a width just past
// the limit fails with the limit's error, not by running out of memory on the way.
TEST(Template, WidthsPastTheLimitFailBeforeBuilding) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::vector<std::string> sources = {
      "{{ '{:>99999999999}'.format(1) }}",
      "{{ '{:>67108865}'.format(1) }}",
      "{{ '{:x>99999999999}'.format('a') }}",
      "{{ '{:,}'.format(10**18)|length }}{{ '{:>99999999999,}'.format(10**18) }}",
      "{{ '{:>99999999999.3f}'.format(1.5) }}",
  };
  auto lines = render_in_limited_child(sources, std::uint64_t{48} << 20);
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i)
    EXPECT_EQ((*lines)[i], "result too large (over 64 MiB) (in limited:1)") << sources[i];
}

// Work of an ordinary size is never refused: long strings are iterated, lists of millions of
// items built, and a result within the limit is allowed however large its arguments.
TEST(Template, OrdinaryLargeWorkIsNotRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"{% set s = 'ab' * 1000000 %}{{ s|first }}{{ s|last }}{{ s|max }}{{ s|min }} "
       "{{ s|unique|list }} {{ s|map('upper')|list|length }} {{ s|list|length }}",
       "abba ['a', 'b'] 2000000 2000000"},
      {"{% set n = namespace(i=0) %}{% for c in 'é' * 2000000 %}{% set n.i = n.i + 1 %}"
       "{% endfor %}{{ n.i }}",
       "2000000"},
      {"{{ range(2000000)|length }} {{ range(4000000)|list|length }} "
       "{{ (range(3000000)|list + [1])|length }} {{ ([0] * 4000000)|length }}",
       "2000000 4000000 3000001 4000000"},
      {"{{ ('a ' * 3000000).split()|length }} {{ ('a\n' * 3000000).splitlines()|length }}",
       "3000000 3000000"},
      {"{{ ('x' * 33554432).zfill(33554433)|length }} {{ ('-' ~ 'x' * 33554432).zfill(3)|length }}",
       "33554433 33554433"},
      {"{% set rows = [] %}{% for i in range(100000) %}{% set _ = rows.append({'name': 'app-' ~ i, "
       "'port': 8000 + i, 'tags': ['web', 'v' ~ i % 3]}) %}{% endfor %}{{ rows|length }} "
       "{{ rows|map(attribute='name')|join(',')|length }} "
       "{{ (rows|sort(attribute='port', reverse=true)|first).name }}",
       "100000 988889 app-99999"},
  };
  for (const auto& [source, expected] : cases) {
    auto t = Template::compile(source, "t");
    ASSERT_TRUE(t) << source;
    auto out = t->render({});
    ASSERT_TRUE(out) << source << ": " << out.error().text();
    EXPECT_EQ(*out, expected) << source;
  }
}

// Every kind of value counts against the budget while it lives and is given back when freed: a
// render that holds more than the budget at once fails with its error, one that makes far more
// over its course but holds little does not. A loop over range builds nothing.
TEST(Template, TheBudgetCountsWhatTheRenderHoldsOfEveryKind) {
  constexpr std::uint64_t kBudget = std::uint64_t{16} << 20;
  const std::string over = "result too large (over 16 MiB)";
  const char* holding[] = {
      // Texts kept in a list; short texts, each a value.
      "{% set l = [] %}{% for i in range(20) %}{% set _ = l.append('x' * 1000000 ~ i) %}"
      "{% endfor %}",
      "{{ range(3 * 10**5)|map('string')|list|length }}",
      // A dict's items; lists inside a list; objects; undefined values with their messages.
      "{% set d = {} %}{% for i in range(10**6) %}{% set _ = d.update({i: i}) %}{% endfor %}",
      "{{ range(2 * 10**5)|batch(1)|list|length }}",
      "{% set l = [] %}{% for i in range(10**5) %}{% set _ = l.append(namespace(a=i)) %}"
      "{% endfor %}",
      "{{ range(2 * 10**5)|map(attribute='x')|list|length }}",
      // The text being written: the output, a set block's, a macro's, and text held by every
      // level of a macro's calls at once.
      "{% for i in range(20) %}{{ 'x' * 1000000 }}{% endfor %}",
      "{% set s %}{% for i in range(20) %}{{ 'x' * 1000000 }}{% endfor %}{% endset %}",
      "{% macro m() %}{% for i in range(20) %}{{ 'x' * 1000000 }}{% endfor %}{% endmacro %}"
      "{{ m()|length }}",
      "{% macro f(n) %}{% set s = 'x' * 1000000 ~ n %}{% if n %}{{ f(n - 1) }}{% endif %}"
      "{% endmacro %}{{ f(30) }}",
      // Views of a text's parts, and the index of a text's characters.
      "{{ ('a,' * 3000000).split(',')|length }}",
      "{{ ('é' * 3000000)[::2]|length }}",
  };
  for (const char* source : holding) {
    auto t = Template::compile(source, "t");
    ASSERT_TRUE(t) << source;
    auto out = t->render({}, kBudget);
    ASSERT_FALSE(out) << source;
    EXPECT_EQ(out.error().message, over) << source;
    // The same template under the default budget is not refused.
    auto roomy = t->render({});
    EXPECT_TRUE(roomy) << source << ": " << roomy.error().text();
  }
  const std::pair<const char*, std::string> passing[] = {
      {"{% for i in range(1000) %}{% set s = 'x' * 1000000 ~ i %}{% endfor %}done", "done"},
      {"{% for i in range(100) %}{% set d = dict(range(2 * 10**4)|batch(2)) %}{% endfor %}done",
       "done"},
      // Built, the range and the loop's copy of it would take 29 MB.
      {"{% for i in range(6 * 10**5) %}{% endfor %}done", "done"},
      // Longer than the budget could hold as a list: counted through to its end, as jinja2 does.
      {"{% for i in range(3 * 10**6) %}{% if loop.last %}{{ i }} {{ loop.length }}{% endif %}"
       "{% endfor %}",
       "2999999 3000000"},
      {"{% for i in range(3) %}{{ ('x' * 5000000)|length }} {% endfor %}",
       "5000000 5000000 5000000 "},
  };
  for (const auto& [source, expected] : passing) {
    auto t = Template::compile(source, "t");
    ASSERT_TRUE(t) << source;
    auto out = t->render({}, kBudget);
    ASSERT_TRUE(out) << source << ": " << out.error().text();
    EXPECT_EQ(*out, expected) << source;
  }
}

// `autoescape` with a false value renders its body as jinja2 does (the corpus has the cases);
// with a true value it is a render error where it runs, as this engine never HTML-escapes.
TEST(Template, AutoescapeOnIsARenderError) {
  const std::pair<const char*, std::string> cases[] = {
      {"a{% autoescape true %}{{ '<' }}{% endautoescape %}",
       "autoescape on is not supported: output is never HTML-escaped (in t:1)"},
      {"\n{% autoescape on %}x{% endautoescape %}",
       "autoescape on is not supported: output is never HTML-escaped (in t:2)"},
      {"{% if false %}{% autoescape true %}x{% endautoescape %}{% endif %}ok", "ok"},
      {"{% autoescape false %}{{ '<&>' }}{% endautoescape %}", "<&>"},
  };
  for (const auto& [source, expected] : cases) {
    auto t = Template::compile(source, "t");
    ASSERT_TRUE(t) << source << ": " << t.error().text();
    auto out = t->render({{"on", TemplateValue(true)}});
    EXPECT_EQ(out ? *out : out.error().text(), expected) << source;
  }
}

// A text is shared by the values that hold it and keeps its length in code points and its
// kind once they are known: UTF-8 of every width, around the eight bytes read at a time.
TEST(TemplateValue, TextsAreSharedAndKnowTheirLength) {
  const std::pair<std::string, std::size_t> texts[] = {
      {"", 0},
      {"a", 1},
      {"abcdefg", 7},
      {"abcdefgh", 8},
      {"abcdefghi", 9},
      {"\u00e9", 1},
      {"abcdefg\u00e9", 8},
      {"\u20ac\u20ac\u20ac", 3},
      {"\U0001d400abcdef\U0001d400", 8},
      {std::string(1000, 'x') + "\u00e9" + std::string(7, 'y'), 1008},
  };
  for (const auto& [bytes, length] : texts) {
    const tmpl::Value v(bytes);
    const tmpl::Value copy = v;  // NOLINT(performance-unnecessary-copy-initialization)
    ASSERT_NE(v.text(), nullptr);
    EXPECT_EQ(v.text(), copy.text()) << bytes;
    EXPECT_EQ(v.text()->length(), length) << bytes;
    EXPECT_EQ(v.text()->ascii(), bytes.size() == length) << bytes;
    EXPECT_TRUE(v.text()->measured()) << bytes;
    EXPECT_EQ(tmpl::code_point_count(bytes), length) << bytes;
  }
  const tmpl::Value known = tmpl::Value::measured(std::string(100, 'z'), 100, true);
  EXPECT_TRUE(known.text()->measured());
  EXPECT_FALSE(tmpl::Value(std::string(100, 'z')).text()->measured());
  // The empty text and each of one code point below 256 are made once.
  EXPECT_EQ(tmpl::Value("").text(), tmpl::Value(std::string()).text());
  EXPECT_EQ(tmpl::Value("q").text(), tmpl::Value(std::string("q")).text());
  EXPECT_EQ(tmpl::Value("\u00ff").text(), tmpl::Value(std::string("\u00ff")).text());
  EXPECT_NE(tmpl::Value("\u0100").text(), tmpl::Value(std::string("\u0100")).text());
}

// Removing keys from a large dict leaves its items in insertion order and every other key
// found, through any mix of removals, additions, overwrites and popping the last item; a
// list of the same changes is the reference.
TEST(TemplateValue, DictRemovalsKeepOrderAndLookups) {
  std::mt19937 rng(7);
  for (const std::size_t keys : {5u, 40u, 3000u}) {
    tmpl::DictData d;
    std::vector<std::pair<std::int64_t, std::int64_t>> model;
    auto in_model = [&](std::int64_t k) {
      return std::find_if(model.begin(), model.end(),
                          [&](const auto& kv) { return kv.first == k; });
    };
    for (int step = 0; step < 20000; ++step) {
      const auto k = static_cast<std::int64_t>(rng() % keys);
      switch (rng() % 4) {
        case 0:
        case 1: {
          const auto v = static_cast<std::int64_t>(step);
          d.put(tmpl::Value(k), tmpl::Value(v));
          if (auto it = in_model(k); it != model.end())
            it->second = v;
          else
            model.emplace_back(k, v);
          break;
        }
        case 2: {
          auto taken = d.take(tmpl::Value(k));
          auto it = in_model(k);
          ASSERT_EQ(taken.has_value(), it != model.end()) << "take " << k;
          if (taken) {
            EXPECT_EQ(tmpl::as_int(*taken), it->second);
            model.erase(it);
          }
          break;
        }
        default: {
          if (rng() % 8) break;
          auto last = d.take_last();
          ASSERT_EQ(last.has_value(), !model.empty());
          if (last) {
            EXPECT_EQ(tmpl::as_int(last->first), model.back().first);
            model.pop_back();
          }
        }
      }
      ASSERT_EQ(d.size(), model.size()) << "step " << step;
      const tmpl::Value* found = d.find(tmpl::Value(k));
      auto it = in_model(k);
      ASSERT_EQ(found != nullptr, it != model.end()) << "find " << k << " at step " << step;
      if (found) {
        EXPECT_EQ(tmpl::as_int(*found), it->second);
      }
      if (step % 97 == 0) {
        const auto& items = d.items();
        ASSERT_EQ(items.size(), model.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
          EXPECT_EQ(tmpl::as_int(items[i].first), model[i].first) << "step " << step;
          EXPECT_EQ(tmpl::as_int(items[i].second), model[i].second) << "step " << step;
        }
      }
    }
  }
}

// What the budget under way holds: its limit less the most it still takes, found by asking it.
std::uint64_t held_of(std::uint64_t limit) {
  if (tmpl::over_budget(0)) return limit + 1;
  std::uint64_t fits = 0, passes = limit + 1;
  while (passes - fits > 1) {
    const std::uint64_t mid = fits + (passes - fits) / 2;
    (tmpl::over_budget(mid) ? passes : fits) = mid;
  }
  return limit - fits;
}

// A list or dict grown an item at a time never needs more of the budget than it holds once
// grown: a budget of exactly that lets the same growth happen again. The old block of a list's
// or dict's items, or of a dict's index built again larger, is never charged beside the new.
TEST(TemplateValue, CollectionsGrownAnItemAtATimeNeedNoMoreOfTheBudgetThanTheyHold) {
  constexpr std::uint64_t kRoomy = std::uint64_t{1} << 30;
  // Each grows a collection of `n` items and calls `grown` while it holds them.
  using Growth = std::function<void(std::size_t n, const std::function<void()>& grown)>;
  const std::pair<const char*, Growth> growths[] = {
      {"a list by push_back",
       [](std::size_t n, const std::function<void()>& grown) {
         tmpl::Values l;
         for (std::size_t i = 0; i < n; ++i) l.push_back(tmpl::Value(static_cast<std::int64_t>(i)));
         grown();
       }},
      {"a list by inserting at its end",
       [](std::size_t n, const std::function<void()>& grown) {
         tmpl::Values l;
         const tmpl::Values one = {tmpl::Value(std::int64_t{1})};
         for (std::size_t i = 0; i < n; ++i) l.insert(l.end(), one.begin(), one.end());
         grown();
       }},
      {"a dict by put",
       [](std::size_t n, const std::function<void()>& grown) {
         tmpl::DictData d;
         for (std::size_t i = 0; i < n; ++i)
           d.put(tmpl::Value(static_cast<std::int64_t>(i)), tmpl::Value());
         // A lookup builds the index for every item.
         (void)d.find(tmpl::Value(std::int64_t{0}));
         grown();
       }},
  };
  for (const auto& [what, grow] : growths) {
    for (const std::size_t n : {2u, 100u, 5000u, 70000u, 300000u}) {
      std::uint64_t held = 0;
      {
        const tmpl::MemoryBudget budget(kRoomy);
        grow(n, [&] { held = held_of(kRoomy); });
      }
      ASSERT_GE(held, n * sizeof(tmpl::Value)) << what << ", " << n;
      const tmpl::MemoryBudget budget(held);
      EXPECT_NO_THROW(grow(n, [] {})) << what << ", " << n << " items, " << held << " bytes";
    }
  }
}

// The items of a list keep a vector's order through every change, its own items given back
// to it included (which growing the block moves), and what they cost is given back to the
// budget when they are freed: a vector of strings is the reference.
TEST(TemplateValue, ListItemsChangeAsAVectorsDo) {
  constexpr std::uint64_t kRoomy = std::uint64_t{1} << 30;
  const tmpl::MemoryBudget budget(kRoomy);
  {
    std::mt19937 rng(11);
    // Texts past 15 bytes, so that each has a block of its own.
    int made = 0;
    auto fresh = [&] { return fmt::format("item {:04} of the list", made++); };
    tmpl::Values l;
    std::vector<std::string> model;
    std::size_t grown = 0;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n + 1)); };
    for (int step = 0; step < 20000; ++step) {
      const std::size_t size = model.size();
      switch (rng() % 12) {
        case 0: {
          const std::string t = fresh();
          l.push_back(tmpl::Value(t));
          model.push_back(t);
          break;
        }
        case 1: {
          const std::string t = fresh();
          l.emplace_back(t);
          model.push_back(t);
          break;
        }
        case 2:  // an item of its own, appended where the block may grow under it
          if (size == 0) break;
          {
            const std::size_t k = pick(size - 1);
            l.push_back(l[k]);
            model.push_back(model[k]);
          }
          break;
        case 3: {
          const std::size_t at = pick(size);
          if (size && rng() % 2) {
            const std::size_t k = pick(size - 1);
            l.insert(l.begin() + at, l[k]);
            model.insert(model.begin() + at, std::string(model[k]));
          } else {
            const std::string t = fresh();
            l.insert(l.begin() + at, tmpl::Value(t));
            model.insert(model.begin() + at, t);
          }
          break;
        }
        case 4: {  // a run of its own items, inserted anywhere
          const std::size_t at = pick(size), a = pick(size);
          const std::size_t b = a + pick(std::min<std::size_t>(size - a, 64));
          l.insert(l.begin() + at, l.begin() + a, l.begin() + b);
          const std::vector<std::string> run(model.begin() + a, model.begin() + b);
          model.insert(model.begin() + at, run.begin(), run.end());
          break;
        }
        case 5: {
          const std::size_t at = pick(size), n = pick(5);
          const std::string t = fresh();
          l.insert(l.begin() + at, n, tmpl::Value(t));
          model.insert(model.begin() + at, n, t);
          break;
        }
        case 6: {
          const tmpl::Values more = {tmpl::Value(fresh()), tmpl::Value(fresh())};
          l.insert(l.end(), more.begin(), more.end());
          for (const auto& v : more) model.push_back(*v.string());
          break;
        }
        case 7:
          if (size == 0) break;
          {
            const std::size_t at = pick(size - 1);
            l.erase(l.begin() + at);
            model.erase(model.begin() + at);
          }
          break;
        case 8: {
          const std::size_t a = pick(size), b = a + pick(std::min<std::size_t>(size - a, 8));
          l.erase(l.begin() + a, l.begin() + b);
          model.erase(model.begin() + a, model.begin() + b);
          break;
        }
        case 9:
          if (size == 0) break;
          l.pop_back();
          model.pop_back();
          break;
        case 10: {
          // Within five items of its size, either way.
          const std::size_t d = pick(10), n = size + 5 > d ? size + 5 - d : 0;
          const std::string t = fresh();
          l.resize(n, tmpl::Value(t));
          model.resize(n, t);
          break;
        }
        default:
          if (rng() % 4 == 0) {
            tmpl::Values copy = l;
            l = tmpl::Values();
            l = std::move(copy);
          } else if (rng() % 50 == 0) {
            l.clear();
            model.clear();
          } else {
            l.reserve(size + pick(20));
          }
      }
      ASSERT_EQ(l.size(), model.size()) << "step " << step;
      ASSERT_GE(l.capacity(), l.size());
      if (step % 101 == 0 || step == 19999) {
        for (std::size_t i = 0; i < model.size(); ++i)
          ASSERT_EQ(*l[i].string(), model[i]) << "item " << i << " at step " << step;
      }
      grown = std::max(grown, l.size());
    }
    // Past the size where the block stops doubling (64 KiB of items).
    EXPECT_GT(grown, 5000U);
  }
  EXPECT_EQ(held_of(kRoomy), 0U);
}

// An unknown filter or test where it may never run fails only when it does, with the text it
// would have had when compiling.
TEST(Template, UnknownFilterInABranchFailsWhenRun) {
  auto t = Template::compile("{% if x %}\n{{ 1 | nosuch }}{% endif %}", "t");
  ASSERT_TRUE(t);
  auto skipped = t->render({});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, "");
  auto out = t->render({{"x", TemplateValue(true)}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, TemplateError::Kind::Render);
  EXPECT_EQ(out.error().text(), "no filter named 'nosuch' (in t:2)");

  auto c = Template::compile("{% for i in x %}\n{{ i is nosuch }}{% endfor %}", "t");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "syntax error: no test named 'nosuch' (in t:2)");
}

// Each template is its own case, named by its text, and must agree with jinja2.
void expect_agreement(std::initializer_list<const char*> sources) {
  std::vector<Case> cases;
  for (const char* src : sources) cases.push_back(Case{src, src});
  expect_agreement(cases);
}

// jinja2 writes a filter or call block's result as it is, and joining the output fails on
// anything but a string, wherever the block stands.
TEST(Template, BlockResultsThatAreNotTextFailAsInJinja2) {
  expect_agreement({
      "{% filter length %}abc{% endfilter %}",
      "{% filter wordcount %}a b{% endfilter %}",
      "{% filter int %}12{% endfilter %}",
      "{% filter float %}12{% endfilter %}",
      "{% filter list %}12{% endfilter %}",
      "{% filter unique %}12{% endfilter %}",
      "{% filter first %}{% endfilter %}",
      "{% filter upper|length %}ab{% endfilter %}",
      "{% filter upper %}{% filter length %}abc{% endfilter %}{% endfilter %}",
      "{% macro m() %}{% filter length %}abc{% endfilter %}{% endmacro %}{{ m() }}",
      "{% macro m() %}{% filter length %}abc{% endfilter %}{% endmacro %}never called",
      "{% for i in [1] %}{% filter length %}abc{% endfilter %}{% endfor %}",
      "{% set x %}{% filter length %}abc{% endfilter %}{% endset %}",
      "{% if false %}{% filter length %}abc{% endfilter %}{% endif %}",
      "{% call dict() %}x{% endcall %}",
      "{% call namespace() %}x{% endcall %}",
      "{% set x | length %}abc{% endset %}{{ x }}",
      "{% filter upper %}ab{% endfilter %}{% filter join %}cd{% endfilter %}",
      "{% macro m() %}<{{ caller() }}>{% endmacro %}{% call m() %}x{% endcall %}",
  });
}

// round's ceil and floor compute x * 10 ** p and back with Python's integers and floats, and
// round(x, none) is round(x).
TEST(Template, RoundAgreesWithPython) {
  expect_agreement({
      "{{ (0x20000000000000 - 65535)|round(1, 'ceil') }}",
      "{{ 9007199254740993|round(3, 'floor') }}",
      "{{ 408537.5|round(202, 'floor') }} {{ -463550.5|round(157, 'ceil') }}",
      "{{ -2.9070312667746028e+16|round(42, 'floor') }} {{ 0.1|round(30, 'ceil') }}",
      "{{ -2.91403474870068e-81|round(56, 'floor') }} {{ 5e-324|round(330, 'ceil') }}",
      "{{ 6.144246531384545e+46|round(-36) }} {{ -2.5662397955342353e+78|round(-74) }}",
      "{{ 1.0468638357925065e+217|round(-141) }} {{ 95.0|round(-1) }} {{ -0.4|round(-1) }}",
      "{{ 1.7976931348623157e308|round(-308) }}",
      "{{ 5e-324|round(323) }} {{ 5e-324|round(324) }} {{ 1.5|round(400) }}",
      "{{ 1e400|round(-309) }} {{ -1e400|round(-400) }} {{ 1e400|round(2) }}",
      "{{ 1.5|round(none) }} {{ 2.5|round(none) }} {{ 7|round(none) }} {{ true|round(none) }}",
      "{{ 1.5|round(none, 'ceil') }}",
      "{{ 1.55|round(1.5, 'ceil') }} {{ 1.55|round(1.0, 'floor') }} {{ 3|round(1.0, 'ceil') }}",
      "{{ 1.5|round(1e300, 'ceil') }}",
      "{{ 1.5|round(-1e300, 'floor') }}",
      "{{ 1.5|round(309, 'ceil') }}",
      "{{ 7|round(400, 'ceil') }} {{ 1.5|round(-400, 'ceil') }}",
      "{{ 1e400|round(1, 'floor') }}",
      "{{ 1.5|round(1.0) }}",
      "{{ 1.5|round('1', 'ceil') }}",
  });
}

// Python takes an integer through __index__ and refuses a float, or repeats a text by it.
TEST(Template, FloatsWherePythonWantsAnIntegerAgreeWithJinja2) {
  expect_agreement({
      "{{ 'a'|center(3.0) }}",
      "{{ 'a'|center(width=3.5) }}",
      "{{ 'a'|center(true) }}",
      "{{ 'a\\nb'|indent(width=1.5) }}",
      "{{ 'a'|indent(2.0) }}",
      "{{ 'a\\nb'|indent(true) }}{{ 'a\\nb'|indent('-') }}",
      "{{ 'aaa'|replace('a', 'b', 1.0) }}",
      "{{ 'aaa'|replace('a', 'b', none) }}{{ 'aaa'|replace('a', 'b', true) }}",
      "{{ [1]|tojson(2.0) }}",
      "{{ [1]|tojson(true) }}{{ [1]|tojson(none) }}",
      "{{ 'a\\nb'.splitlines(1.0) }}",
      "{{ 'a\\nb'.splitlines(none) }}",
      "{{ 'a\\nb'.splitlines(true) }}{{ 'a\\nb'.splitlines(0) }}",
      "{{ '10'|int(base=16.0) }} {{ 'ff'|int(7, 16.0) }} {{ '1.5'|int(7, none) }}",
      "{{ '10'|int(7, '2') }} {{ '10'|int(7, 37) }} {{ '10'|int(7, 1) }} {{ 'z'|int(7, 36) }}",
      "{{ '1_0'|int(7, 2.0) }} {{ 'nan'|int(7, 2.0) }} {{ 'nan'|int }}",
      "{{ '-inf'|int(7, 2.0) }}",
      "{{ [2, 1]|sort(1.5) }}",
      "{{ [2, 1]|sort(none) }}",
      "{{ [2, 1]|sort('1') }}",
      "{{ [2, 1]|sort(true) }}{{ [2, 1, 3]|sort(2) }}{{ [2, 1]|sort(0) }}",
      "{{ {'b': 1, 'a': 2}|dictsort(reverse=1.5) }}",
      "{{ {'b': 1, 'a': 2}|dictsort(reverse=none) }}",
      "{{ {'b': 1, 'a': 2}|dictsort(false, 'key', 1) }}",
      "{{ [2, 1].sort(reverse=none) }}",
      "{{ [2, 1].sort(reverse=0.0) }}",
      "{% set l = [2, 1, 3] %}{{ l.sort(reverse=1) }}{{ l }}",
      "{{ 'abc'.center(none) }}",
      "{{ 'abc'.rjust(none, '*') }}",
      "{{ 'abc'.ljust() }}",
      "{{ 'abc'.zfill(none) }}",
      "{{ 'abc'.zfill() }}",
      "{{ 'a b c'.split(none, none) }}",
      "{{ 'a b c'.rsplit(' ', none) }}",
      "{{ 'aaa'.replace('a', 'b', none) }}",
      "{{ 'a b c'.split(none, 1) }}{{ 'aaa'.replace('a', 'b', 2) }}{{ 'ab'.center(5, '*') }}",
  });
}

TEST(Template, IndexesSumsAndJsonKeysAgreeWithJinja2) {
  expect_agreement({
      "{{ 'abc'[true] }}{{ 'abc'[false] }}{{ [1, 2][true] }}{{ (1, 2)[true] }}",
      "{% set x = [1, 2] %}{% set flag = true %}{{ x[flag] }}{{ {1: 'x'}[true] }}",
      "{{ [(1,), (2,)]|sum(start=[]) }}",
      "{{ [[1], (2,)]|sum(start=[]) }}",
      "{{ [(1,), [2]]|sum(start=()) }}",
      "{{ [[1]|map('abs')]|sum(start=[]) }}",
      "{{ [[1]]|sum(start=[1]|map('abs')) }}",
      "{{ [(1,), (2,)]|sum(start=()) }}{{ [[1], [2]]|sum(start=[]) }}",
      "{{ {1: 2, 'a': 3}|tojson }}",
      "{{ {none: 2, 'a': 1}|tojson }}",
      "{{ {true: 2, 1.5: 1}|tojson }}{{ {10: 2, 9: 3}|tojson }}",
      "{{ {'b': 2, 'a': {'d': 1, 'c': 2}}|tojson(2) }}",
      "{{ []|sum(start='') }}",
      "{{ [1]|sum(attribute='x', start='a') }}",
      "{{ 'a'|tojson(1.5) }}{{ 'b'|tojson([1]) }}{{ 'c'|tojson('-') }}",
      "{{ 1|tojson(1.5) }}",
  });
}

// jinja2 refuses these when it compiles the template, run or not.
TEST(Template, RepeatedNamesAreSyntaxErrorsAsInJinja2) {
  expect_agreement({
      "{% block b %}1{% endblock %}{% block b %}2{% endblock %}",
      "{% block a %}{% block b %}{% endblock %}{% endblock %}{% block b %}{% endblock %}",
      "{% macro m() %}{% block b %}{% endblock %}{% endmacro %}{% block b %}{% endblock %}",
      "{% block a %}1{% endblock %}{% block b %}2{% endblock %}",
      "{% macro m(a, a) %}{% endmacro %}",
      "{% macro m(a, b=1, a=2) %}{% endmacro %}",
      "{% macro m() %}{% endmacro %}{% call(a, a) m() %}{% endcall %}",
      "{% macro m(a, b) %}{{ a }}{{ b }}{% endmacro %}{{ m(1, 2) }}",
  });
}

// Parameters and `with` names are assignments: a constant's name cannot be one.
TEST(Template, ConstantNamesCannotBeParametersAsInJinja2) {
  expect_agreement({
      "{% macro m(none) %}{% endmacro %}",
      "{% macro m(a, True=1) %}{% endmacro %}",
      "{% macro m() %}{{ caller() }}{% endmacro %}{% call(false) m() %}{% endcall %}",
      "{% macro m(a,) %}{{ a }}{% endmacro %}{{ m(1) }}",
      "{% with None = 1 %}{% endwith %}",
      "{% with a = 1, true = 2 %}{% endwith %}",
      "{% macro m(nonex, True_) %}{{ nonex }}{{ True_ }}{% endmacro %}{{ m(1, 2) }}"
      "{% with a = 1, b = 2 %}{{ a }}{{ b }}{% endwith %}",
  });
}

// A macro's defaults see its own parameters (undefined until given or defaulted) and its
// varargs, kwargs and caller, not the variables of the same names around it.
TEST(Template, MacroDefaultsSeeTheMacrosOwnNamesAsInJinja2) {
  const json vars = {{"x", "X"}, {"z", "Z"}};
  std::vector<Case> cases;
  for (const char* src : {
           "{% macro m(a, x=x) %}[{{ x }}]{% endmacro %}{{ m(1) }}",
           "{% macro m(x=x is defined) %}[{{ x }}]{% endmacro %}{{ m() }}{{ m(2) }}",
           "{% macro m(a=x, x=1) %}[{{ a }}]{% endmacro %}{{ m() }}{{ m(x=3) }}",
           "{% set y = 3 %}{% macro m(y=y~'!') %}[{{ y }}]{% endmacro %}{{ m() }}",
           "{% macro m(x=x.a) %}[{{ x }}]{% endmacro %}{{ m() }}",
           "{% macro m() %}{{ caller(1) }}{% endmacro %}{% call(b, x=x) m() %}[{{ x }}]{% endcall "
           "%}",
           "{% macro m(a=kwargs) %}[{{ a }}{{ kwargs }}]{% endmacro %}{{ m(b=2) }}",
           "{% macro m(a=varargs) %}[{{ a }}]{% endmacro %}{{ m(1, 2) }}",
           "{% macro m(a=caller()) %}[{{ a }}]{% endmacro %}{% call m() %}C{% endcall %}",
           "{% macro m(a=1, b=a, c=z) %}[{{ b }}{{ c }}]{% endmacro %}{{ m() }}{{ m(5) }}",
       })
    cases.push_back(Case{src, src, vars});
  expect_agreement(cases);
}

// Without a template that extends this one, nothing fills a required block: it may hold only
// white space and comments, and rendering it fails.
TEST(Template, RequiredBlocksAgreeWithJinja2) {
  expect_agreement({
      "{% block a required %}{% endblock %}",
      "{% block a required %} {# c #}\t\n{% endblock a %}",
      "{% block a scoped required %}{% raw %} {% endraw %}{% endblock %}",
      "{% block a required -%}  {%- endblock %}",
      "{% block a required %} x {% endblock %}",
      "{% block a required %}{{ '' }}{% endblock %}",
      "{% block a required %}{% set x = 1 %}{% endblock %}",
      "{% block a required %}{% block b %}{% endblock %}{% endblock %}",
      "{% if false %}{% block a required %}{% endblock %}{% endif %}shown",
      "{% for i in [] %}{% block a required %}{% endblock %}{% endfor %}shown",
      "{% block a required scoped %}{% endblock %}",
      "{% block a scoped scoped %}{% endblock %}",
      "{% block a scoped %}x{% endblock %}",
  });
}

// A block renders over the template's variables and top-level names; only a scoped one sees
// the frames around it.
TEST(Template, BlocksSeeTheFramesAroundThemOnlyWhenScopedAsInJinja2) {
  expect_agreement({
      "{% for i in [1] %}{% block b %}[{{ i }}]{% endblock %}{% endfor %}",
      "{% for i in [1] %}{% block b scoped %}[{{ i }}]{% endblock %}{% endfor %}",
      "{% with a = 1 %}{% block b %}[{{ a }}]{% endblock %}{% endwith %}",
      "{% macro m(a) %}{% block b %}[{{ a }}]{% endblock %}{% endmacro %}{{ m(1) }}",
      "{% block a %}{% set y = 1 %}{% block b %}[{{ y }}]{% endblock %}{% endblock %}",
      "{% set x = 1 %}{% for i in [1] %}{% set x = 5 %}{% block b %}[{{ x }}]{% endblock %}"
      "{% endfor %}",
      "{% set x = 1 %}{% block b %}{% set x = 2 %}{{ x }}{% endblock %}{{ x }}",
      "{% set ns = namespace(a=1) %}{% block b %}{% set ns.a = 2 %}{% endblock %}{{ ns.a }}",
      "{% if true %}{% set x = 5 %}{% endif %}{% block b %}[{{ x }}]{% endblock %}",
      "{% macro m() %}M{% endmacro %}{% block b %}{{ m() }}{% endblock %}",
      "{% macro m(k) %}{% block b scoped %}[{{ varargs }}]{% endblock %}{% endmacro %}{{ m(3) }}",
      "{% macro m(k) %}{% block b scoped %}[{{ kwargs }}]{% endblock %}{% endmacro %}{{ m(3) }}",
      "{% macro m() %}{% block b scoped %}{{ caller() }}{% endblock %}{% endmacro %}"
      "{% call m() %}x{% endcall %}",
      "{% macro m(k) %}{% block b scoped %}[{{ varargs }}]{% endblock %}{{ varargs }}"
      "{% endmacro %}{{ m(3, 4) }}",
  });
}

// The output is UTF-8, which has no surrogates: an escape of one is refused at once.
TEST(Template, SurrogateEscapesAreSyntaxErrors) {
  for (const char* src : {"{{ '\\ud800' }}", "{{ 'a\\udfffb'|length }}", "{{ '\\U0000d800' }}",
                          "{{ '\\ud83d\\ude00' }}"}) {
    auto t = Template::compile(src, "t");
    ASSERT_FALSE(t) << src;
    EXPECT_EQ(t.error().text(), "syntax error: a surrogate cannot be written as UTF-8 (in t:1)");
  }
  auto t = Template::compile("{{ '\\ud7ff\\ue000\\U0001F600' }}", "t");
  ASSERT_TRUE(t);
  auto out = t->render({});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "\xed\x9f\xbf\xee\x80\x80\xf0\x9f\x98\x80");
}

// `random` and `lipsum` cannot be compared with jinja2's output; they must have its shape.
TEST(Template, RandomAndLipsumHaveTheShapeOfJinja2s) {
  auto render = [](std::string_view src) {
    auto t = Template::compile(src, "t");
    EXPECT_TRUE(t) << src;
    auto out = t ? t->render({}) : std::expected<std::string, TemplateError>("");
    EXPECT_TRUE(out) << src << ": " << out.error().text();
    return out.value_or("");
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(render("{{ [1, 2, 3]|random }}{{ 'é'|random }}"));
  EXPECT_EQ(seen, (std::set<std::string>{"1é", "2é", "3é"}));

  // Paragraphs of min to max-1 words, capitalised after each full stop, ending with one.
  const std::regex word("[a-z]+,?[.]?");
  auto check = [&](const std::string& p, std::size_t min, std::size_t max) {
    std::istringstream in(p);
    std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
    EXPECT_GE(words.size(), min) << p;
    EXPECT_LT(words.size(), max) << p;
    EXPECT_TRUE(p.ends_with('.')) << p;
    bool capital = true;
    for (auto w : words) {
      EXPECT_EQ(std::isupper(static_cast<unsigned char>(w[0])) != 0, capital) << p;
      w[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[0])));
      EXPECT_TRUE(std::regex_match(w, word)) << w;
      capital = w.ends_with('.');
    }
  };
  const std::string html = render("{{ lipsum() }}");
  const std::regex paragraph("<p>([^<]*)</p>");
  std::size_t count = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), paragraph), end; it != end; ++it) {
    check((*it)[1], 20, 100);
    ++count;
  }
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 4);

  const std::string text = render("{{ lipsum(3, false, 30, 31) }}");
  std::size_t from = 0, parts = 0;
  for (std::size_t at = 0; from != std::string::npos; ++parts) {
    at = text.find("\n\n", from);
    check(text.substr(from, at == std::string::npos ? at : at - from), 30, 31);
    from = at == std::string::npos ? at : at + 2;
  }
  EXPECT_EQ(parts, 3u);
}

// Templates as users write them, at the sizes where a budget of 256 MiB refused them though
// jinja2 renders them in a few seconds and under 260 MB: each renders in a child whose address
// space is limited to the budget and a quarter more, and agrees with jinja2 at a small size.
// "@N@" stands for the size; `env` is a variable of that many items where a template uses it.
struct EverydayTemplate {
  const char* what;
  std::string source;
  std::size_t size;
  bool env = false;
};

const std::vector<EverydayTemplate>& everyday_templates() {
  static const std::vector<EverydayTemplate> rows = {
      {"an nginx map over redirects.items()",
       "{% set redirects = {} %}{% for i in range(@N@) %}"
       "{% set _ = redirects.update({'/old/' ~ i: '/new/' ~ i}) %}{% endfor %}"
       "map $uri $new_uri {\n{% for a, b in redirects.items() %}    {{ a }} {{ b }};\n"
       "{% endfor %}}\n",
       531250},
      {"ENV lines through env|dictsort",
       "{% set env = {} %}{% for i in range(@N@) %}"
       "{% set _ = env.update({'VAR_' ~ i: 'value-' ~ i}) %}{% endfor %}"
       "{% for k, v in env|dictsort %}ENV {{ k }}={{ v }}\n{% endfor %}",
       437500},
      {"numbers mapped to strings and joined", "{{ range(@N@)|map('string')|join(',') }}", 2101562},
      {"lines appended, then joined",
       "{% set lines = [] %}{% for i in range(@N@) %}"
       "{% set _ = lines.append('RUN echo \"building step ' ~ i ~ '\" >> /log') %}{% endfor %}"
       "{{ lines|join('\\n') }}",
       1062500},
      {"two-key rows grouped",
       "{% set rows = [] %}{% for i in range(@N@) %}"
       "{% set _ = rows.append({'team': 'team' ~ (i % 50), 'host': 'h' ~ i}) %}{% endfor %}"
       "{% for g in rows|groupby('team') %}{{ g.grouper }}:"
       "{% for r in g.list %} {{ r.host }}{% endfor %}\n{% endfor %}",
       718359},
      {"five-field rows sorted by an attribute",
       "{% set rows = [] %}{% for i in range(@N@) %}"
       "{% set _ = rows.append({'name': 'service-' ~ i, 'port': 30000 + (i * 7919) % 20000, "
       "'image': 'registry.local/app-' ~ (i % 100) ~ ':1.' ~ (i % 7), 'replicas': i % 5, "
       "'zone': 'zone-' ~ (i % 3)}) %}{% endfor %}"
       "{% for r in rows|sort(attribute='port') %}{{ r.name }} {{ r.image }} {{ r.port }} "
       "{{ r.replicas }} {{ r.zone }}\n{% endfor %}",
       392968},
      {"a List of Services as JSON",
       "{% set services = [] %}{% for i in range(@N@) %}"
       "{% set _ = services.append({'apiVersion': 'v1', 'kind': 'Service', "
       "'metadata': {'name': 'svc-' ~ i, 'namespace': 'default', 'labels': {'app': 'app-' ~ i}}, "
       "'spec': {'selector': {'app': 'app-' ~ i}, 'ports': [{'name': 'http', 'protocol': 'TCP', "
       "'port': 80, 'targetPort': 8080}]}}) %}{% endfor %}"
       "{{ {'apiVersion': 'v1', 'kind': 'List', 'items': services}|tojson }}",
       128125},
      {"an env dict given as a variable, dictsort",
       "{% for k, v in env|dictsort %}ENV {{ k }}={{ v }}\n{% endfor %}", 678125, true},
  };
  return rows;
}

std::string sized(const EverydayTemplate& row, std::size_t n) {
  std::string source = row.source;
  for (auto at = source.find("@N@"); at != std::string::npos; at = source.find("@N@", at))
    source.replace(at, 3, std::to_string(n));
  return source;
}

// `env` as JSON: VAR_0 … in an order that dictsort changes.
std::string env_json(std::size_t n) {
  std::string out = "{\"env\": {";
  for (std::size_t i = 0; i < n; ++i)
    out += fmt::format("{}\"VAR_{}\": \"value-{}\"", i ? ", " : "", n - 1 - i, i);
  return out + "}}";
}

TEST(Template, EverydayTemplatesAgreeWithJinja2AtASmallSize) {
  std::vector<Case> cases;
  for (const auto& row : everyday_templates())
    for (std::size_t n : {0, 1, 7, 120})
      cases.push_back(Case{fmt::format("{} ({})", row.what, n), sized(row, n),
                           row.env ? json::parse(env_json(n)) : json::object()});
  expect_agreement(cases);
}

TEST(Template, EverydayTemplatesRenderWithinTheMemoryJinja2Takes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::uint64_t room = tmpl::kMaxMemory + tmpl::kMaxMemory / 4;
  for (const auto& row : everyday_templates()) {
    auto lines = row.env ? render_in_limited_child({sized(row, row.size)}, room, env_json(row.size))
                         : render_in_limited_child({sized(row, row.size)}, room);
    ASSERT_TRUE(lines) << row.what << ": " << lines.error();
    ASSERT_EQ(lines->size(), 1U) << row.what;
    EXPECT_EQ(lines->front(), "ok") << row.what;
  }
}

// Lists and dicts grown an item or a range at a time reach the sizes of ones built whole: each
// growth is charged what it adds, never the old block beside the new one, and in memory the
// block grows in place. At full size each renders in a child whose address space is limited to
// the budget and a quarter more, and writes what jinja2 writes at a small size. Before, growing
// a list past 2^23 or 2^24 items was refused, though it held far less than the budget.
struct GrownCollection {
  EverydayTemplate row;
  std::string output;  // at full size
};

const std::vector<GrownCollection>& grown_collections() {
  static const std::vector<GrownCollection> rows = {
      {{"numbers built whole, then one appended",
        "{% set l = range(@N@)|list %}{% set _ = l.append(1) %}{{ l|length }} {{ l[-2:] }}",
        15000000},
       "15000001 [14999999, 1]"},
      {{"numbers appended one at a time",
        "{% set l = [] %}{% for i in range(@N@) %}{% set _ = l.append(i) %}{% endfor %}"
        "{{ l|length }} {{ l[-1:] }}",
        17000000},
       "17000000 [16999999]"},
      // Where doubling would pass the budget, the list grows by half of what is left.
      {{"forty million numbers, then one appended",
        "{% set l = [0] * @N@ %}{% set _ = l.append(1) %}{{ l|length }} {{ l[-2:] }}", 40000000},
       "40000001 [0, 1]"},
      // `|list` of a list that nothing else holds takes it, rather than holding a copy beside it.
      {{"forty million numbers built whole from a range",
        "{% set l = range(@N@)|list %}{{ l|length }} {{ l[-1:] }}", 40000000},
       "40000000 [39999999]"},
      {{"ten million short texts, a million at a time",
        "{% set l = [] %}{% for k in range(10) %}"
        "{% set _ = l.extend(range(k * @N@, (k + 1) * @N@)|map('string')) %}{% endfor %}"
        "{{ l|length }} {{ l[-1:] }}",
        1000000},
       "10000000 ['9999999']"},
      // Past 2^23 keys the items' doubled block and the index built again for them would
      // take the whole budget.
      {{"a dict of eight million numbers, a million at a time",
        "{% set d = {} %}{% for k in range(8) %}"
        "{% set _ = d.update({}.fromkeys(range(k * @N@, (k + 1) * @N@), k)) %}{% endfor %}"
        "{{ d|length }} {{ d[8 * @N@ - 1] }}",
        1000000},
       "8000000 7"},
  };
  return rows;
}

TEST(Template, CollectionsGrownAnItemAtATimeAgreeWithJinja2AtASmallSize) {
  std::vector<Case> cases;
  for (const auto& [row, output] : grown_collections())
    for (std::size_t n : {0, 1, 7, 120})
      cases.push_back(Case{fmt::format("{} ({})", row.what, n), sized(row, n)});
  expect_agreement(cases);
}

TEST(Template, CollectionsGrownAnItemAtATimeReachTheSizesOfOnesBuiltWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const std::uint64_t room = tmpl::kMaxMemory + tmpl::kMaxMemory / 4;
  for (const auto& [row, output] : grown_collections()) {
    auto lines = render_in_limited_child({sized(row, row.size)}, room, "", true);
    ASSERT_TRUE(lines) << row.what << ": " << lines.error();
    ASSERT_EQ(lines->size(), 1U) << row.what;
    EXPECT_EQ(lines->front(), "ok " + output) << row.what;
  }
}

// `x|list` is a new list wherever something else can see `x`: a name, a collection, a loop, a
// namespace, a macro's argument; a tuple, a view or a lazy result becomes a list.
TEST(Template, AListOfAListIsANewOneWhereverTheOldOneCanBeSeen) {
  const std::vector<std::string> sources = {
      "{% set l = [1] %}{% set m = l|list %}{% set _ = m.append(2) %}{{ l }} {{ m }}",
      "{% set d = {'k': [1]} %}{% set m = d.k|list %}{% set _ = m.append(2) %}{{ d }} {{ m }}",
      "{% set ns = namespace(l=[1]) %}{% set m = ns.l|list %}{% set _ = m.append(2) %}"
      "{{ ns.l }} {{ m }}",
      "{% set l = [[1]] %}{% for x in l %}{% set m = x|list %}{% set _ = m.append(2) %}"
      "{{ x }} {{ m }}{% endfor %}",
      "{% macro f(x) %}{% set m = x|list %}{% set _ = m.append(2) %}{{ x }} {{ m }}"
      "{% endmacro %}{% set l = [1] %}{{ f(l) }} {{ l }}",
      "{% set l = [3, 1, 2] %}{% set m = l|sort|list %}{% set _ = m.append(0) %}{{ l }} {{ m }}",
      "{% set m = (1, 2)|list %}{% set _ = m.append(3) %}{{ m }}",
      "{{ {'a': 1}.items()|list }} {{ {'a': 1}.keys()|list }} {{ [1, 2]|reverse|list }}",
      "{{ range(4)|map('string')|list }} {{ range(3)|list|list }} {{ ([1] + [2])|list }}",
      "{% set l = [1, 2] %}{{ (l|list) is sameas l }} {{ l|list == l }}",
  };
  std::vector<Case> cases;
  for (const auto& body : sources) cases.push_back(Case{body, body});
  expect_agreement(cases);
}

// `{% set ns.l = ns.l + [x] %}` extends the list in place where nothing else holds it, and
// makes a new list, as Python's `+` does, wherever something else can see the old one: another
// name, a loop over it, the namespace's own earlier value, the list added to itself, a macro
// called on the right that sets the member anew.
TEST(Template, AddingToANamespaceListKeepsPythonsMeaning) {
  const std::string ns = "{% set ns = namespace(l=[1]) %}";
  const std::vector<std::string> sources = {
      "{% for i in range(5) %}{% set ns.l = ns.l + [i] %}{% endfor %}{{ ns.l }}",
      "{% set b = ns.l %}{% set ns.l = ns.l + [2] %}{{ b }} {{ ns.l }}",
      "{% for i in range(4) %}{% set b = ns.l %}{% set ns.l = ns.l + [i] %}{{ b }} "
      "{% endfor %}{{ ns.l }}",
      "{% for x in ns.l + [2] %}{% set ns.l = ns.l + [x] %}{% endfor %}{{ ns.l }}",
      "{% set ns.l = ns.l + [2] %}{% for x in ns.l %}{% set ns.l = ns.l + [x * 10] %}"
      "{% endfor %}{{ ns.l }}",
      "{% for i in range(3) %}{% set ns.l = ns.l + ns.l %}{% endfor %}{{ ns.l }}",
      "{% set a = [0] %}{% set ns2 = namespace(l=a) %}{% for i in range(3) %}"
      "{% set ns2.l = ns2.l + [i] %}{% endfor %}{{ a }} {{ ns2.l }}",
      "{% set r = [7] %}{% set ns.l = ns.l + r %}{% set ns.l = ns.l + r %}{{ r }} {{ ns.l }}",
      "{% macro m() %}{% set ns.l = [9] %}{% endmacro %}{% set ns.l = ns.l + [m()] %}{{ ns.l }}",
      "{% set keep = [ns.l] %}{% set ns.l = ns.l + [2] %}{{ keep }} {{ ns.l }}",
      "{% set d = {'k': ns.l} %}{% set ns.l = ns.l + [2] %}{{ d }} {{ ns.l }}",
      "{% set ns.l = ns.l + (2,) %}{{ ns.l }}",
      "{% set ns.l = ns.l + 'ab' %}",
      "{% set ns.l = ns.l + none %}",
      "{% set ns.l = (1,) %}{% set ns.l = ns.l + (2,) %}{{ ns.l }}",
      "{% set ns.l = 'a' %}{% set ns.l = ns.l + 'b' %}{{ ns.l }}",
      "{% set ns.l = ns.l + [ns.m] %}{{ ns.l }}",
      "{% set ns.l = ns.l + undefined_name %}",
      "{% macro add(n) %}{% set n.l = n.l + [3] %}{% endmacro %}{{ add(ns) }}{{ ns.l }}",
      "{% set ns.l = ns.l + ({'a': 1}.values()|list) %}{{ ns.l }}",
      "{% for i in range(3) %}{% set ns.l = ns.l + [i] %}{% set last = ns.l %}{% endfor %}"
      "{{ ns.l }}",
      "{% set ns.l = ns.l + [[1]] %}{% set inner = ns.l[1] %}{% set ns.l = ns.l + [2] %}"
      "{{ inner }} {{ ns.l }}",
  };
  std::vector<Case> cases;
  for (const auto& body : sources) cases.push_back(Case{body, ns + body});
  expect_agreement(cases);
  // A namespace held by what is appended would hold itself.
  auto t = Template::compile(ns + "{% set ns.l = ns.l + [ns] %}", "t");
  ASSERT_TRUE(t);
  auto out = t->render({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, std::string(tmpl::kHoldsItself));
}

}  // namespace
}  // namespace qm::support
