// What a render's values take from the process as they are built and freed: a runaway ends with
// the budget's error within about the budget of memory, whatever it let go of on the way, and
// freeing a long list sets aside one of its items at a time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/template/template.hpp"
#include "unit/support/template/run_case_again.hpp"

namespace qm::support {
namespace {

namespace tmpl = support::tmpl;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The hidden case that render_with_room runs in a fresh process (this test binary again): it
// reads one template from standard input, limits its address space to what it uses now plus
// the room given, renders the template within the budget given, and writes "ok" or the error
// text to descriptor 3.
TEST(TemplateMemoryChild, DISABLED_RendersWithRoom) {
  const char* given = std::getenv("TEMPLATE_MEMORY_CHILD");
  if (!given) GTEST_SKIP() << "run by render_with_room only";
  unsigned long long room = 0, budget = 0;
  if (std::sscanf(given, "%llu %llu", &room, &budget) != 2) _exit(2);
  std::string source;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) source.append(buf, n);
  std::uint64_t vm_kb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoull(line.substr(7));
  const rlim_t limit = vm_kb * 1024 + room;
  const rlimit rl{limit, limit};
  if (vm_kb == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
  std::string line = "ok";
  if (auto t = Template::compile(source, "t"); !t) {
    line = t.error().text();
  } else if (auto out = t->render({}, budget); !out) {
    line = out.error().text();
  }
  line += '\n';
  if (write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  _exit(0);
}

// Renders `source` within `budget` in a fresh process whose address space may grow by `room`
// bytes; gives its line, or how the child ended.
std::expected<std::string, std::string> render_with_room(const std::string& source,
                                                         std::uint64_t budget, std::uint64_t room) {
  auto text = qm::testing::run_case_again(
      "TemplateMemoryChild.DISABLED_RendersWithRoom",
      {fmt::format("TEMPLATE_MEMORY_CHILD={} {}", room, budget)}, source);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

// Short texts, three in four let go, leave holes in the heap that no list's block fits, and the
// values alive are then far less than what the process holds. A runaway that then builds
// lists still ends with the budget's error within about the budget of memory, and the same
// template stopped short of the budget renders. Counted by the values alive alone, the runaway
// took the holes (a quarter of the budget) beside the budget and ran out of address space.
TEST(TemplateMemory, RunawayAfterLettingGoOfShortTextsEndsWithinTheBudget) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  constexpr std::uint64_t kBudget = std::uint64_t{512} << 20;
  constexpr std::uint64_t kRoom = std::uint64_t{600} << 20;
  const std::string texts =
      "{% set t = range(3250000)|map('string')|list %}{% set k = t[::4] %}{% set t = 0 %}"
      "{% set l = [] %}";
  const std::pair<std::string, std::string> cases[] = {
      {texts + "{% for i in range(10**9) %}{% set _ = l.append(range(1000)|list) %}{% endfor %}",
       "result too large (over 512 MiB) (in t:1)"},
      {texts + "{% for i in range(8000) %}{% set _ = l.append(range(1000)|list) %}{% endfor %}"
               "{{ l|length }}",
       "ok"},
  };
  for (const auto& [source, expected] : cases) {
    auto line = render_with_room(source, kBudget, kRoom);
    ASSERT_TRUE(line) << source << ": " << line.error();
    EXPECT_EQ(*line, expected) << source;
  }
}

// An object of the test's own, made by `make()`, that notes the heap in use when the first of
// them is freed (mallinfo2 walks the heap's free blocks: once, not once an object).
struct Noted final : tmpl::Object {
  static inline std::int64_t alive = 0;
  static inline std::size_t first_freed_at = 0;
  Noted() { ++alive; }
  ~Noted() override {
    --alive;
    if (first_freed_at == 0) first_freed_at = in_use();
  }
  static std::size_t in_use() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
  }
  std::string type_name() const override { return "noted"; }
};

struct Maker final : tmpl::Object {
  std::string type_name() const override { return "maker"; }
  bool callable() const override { return true; }
  tmpl::Result call(tmpl::Evaluator&, tmpl::Args&) override {
    return tmpl::Value::of(std::make_shared<Noted>());
  }
};

// `mark()` notes the heap in use where the template calls it.
struct Marker final : tmpl::Object {
  static inline std::size_t marked = 0;
  std::string type_name() const override { return "marker"; }
  bool callable() const override { return true; }
  tmpl::Result call(tmpl::Evaluator&, tmpl::Args&) override {
    marked = Noted::in_use();
    return tmpl::Value::none();
  }
};

TemplateVars noting_vars() {
  TemplateVars vars;
  vars["make"] = tmpl::Value::of(std::make_shared<Maker>());
  vars["mark"] = tmpl::Value::of(std::make_shared<Marker>());
  return vars;
}

// A long list or dict of tuples that hold objects, inside a namespace, is freed one item at a
// time: when its first object goes, the heap holds no more than when the render finished
// building it. Before, every item was set aside at once first, 24 bytes each (7 MB here).
TEST(TemplateMemory, FreeingALongCollectionSetsAsideOneItemAtATime) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocator does not report the heap in use";
  const std::string sources[] = {
      "{% set ns = namespace(l=[]) %}{% for i in range(300000) %}"
      "{% set ns.l = ns.l + [(i, make())] %}{% endfor %}{% set _ = mark() %}{{ ns.l|length }}",
      "{% set ns = namespace(d={}) %}{% for i in range(300000) %}"
      "{% set _ = ns.d.update({i: (i, make())}) %}{% endfor %}{% set _ = mark() %}{{ ns.d|length "
      "}}",
      "{% set l = [] %}{% for i in range(300000) %}{% set _ = l.append((i, make())) %}"
      "{% endfor %}{% set outer = [l] %}{% set l = 0 %}{% set _ = mark() %}{{ outer[0]|length }}",
  };
  for (const auto& source : sources) {
    auto t = Template::compile(source, "t");
    ASSERT_TRUE(t) << source;
    Noted::first_freed_at = 0;
    auto out = t->render(noting_vars());
    ASSERT_TRUE(out) << source << ": " << out.error().text();
    EXPECT_EQ(*out, "300000") << source;
    EXPECT_EQ(Noted::alive, 0) << source;
    ASSERT_GT(Marker::marked, std::size_t{300000} * 100) << source;
    EXPECT_LT(Noted::first_freed_at, Marker::marked + (std::size_t{1} << 20)) << source;
  }
}

// `count()` notes how many of the test's objects are alive where the template calls it.
struct Counter final : tmpl::Object {
  static inline std::int64_t seen = -1;
  std::string type_name() const override { return "counter"; }
  bool callable() const override { return true; }
  tmpl::Result call(tmpl::Evaluator&, tmpl::Args&) override {
    seen = Noted::alive;
    return tmpl::Value::none();
  }
};

// Values freed in every shape a template makes: each object goes, once, with the items of
// lists, dicts, tuples and namespaces around it, nested however deep.
TEST(TemplateMemory, FreeingNestedValuesFreesEveryObjectOnce) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"{% set ns = namespace(a=[]) %}{% for i in range(20000) %}"
       "{% set ns.a = [ns.a, make(), (make(), [make()])] %}{% endfor %}",
       60000},
      {"{% set d = {} %}{% for i in range(1000) %}"
       "{% set _ = d.update({i: {'x': [make(), {'y': make()}], 'n': namespace(o=make())}}) %}"
       "{% endfor %}{% set _ = d.pop(5) %}{% set _ = 0 %}"
       "{% set ns = namespace(d=d) %}{% set d = 0 %}",
       2997},
      {"{% set l = [] %}{% for i in range(1000) %}{% set _ = l.append([make()] * 3) %}"
       "{% endfor %}{% set ns = namespace(l=[l, l]) %}{% set l = 0 %}",
       1000},
      {"{% set ns = namespace(l=[]) %}{% for i in range(1000) %}"
       "{% set ns.l = ns.l + [namespace(a=make(), b=[make(), 1, 'x'])] %}{% endfor %}",
       2000},
  };
  for (const auto& [source, made] : cases) {
    auto t = Template::compile(source + "{{ count() }}", "t");
    ASSERT_TRUE(t) << source;
    auto vars = noting_vars();
    vars["count"] = tmpl::Value::of(std::make_shared<Counter>());
    Counter::seen = -1;
    auto out = t->render(vars);
    ASSERT_TRUE(out) << source << ": " << out.error().text();
    EXPECT_EQ(Counter::seen, made) << source;
    EXPECT_EQ(Noted::alive, 0) << source;
  }
}

}  // namespace
}  // namespace qm::support
