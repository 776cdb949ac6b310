#pragma once

// A small template engine of the Jinja kind, for Dockerfile templates.
//
// Settings are the classic engine's defaults: no auto-escaping, an undefined value prints as
// nothing, one trailing newline of the template is dropped, every line break of the template
// reads as "\n", no block trimming. Supported: text, {{ }}, {# #}, raw, whitespace control
// with "-", if/elif/else, for (with else and `loop`), set (also as a block), literals
// (strings, numbers, true/false/none, lists, dicts), the operators ~ + == != < > <= >= in,
// not in, and, or, not, a if b else c, attribute and item access, the tests defined,
// undefined and none (also with "is not"), and the filters replace, trim, upper, lower,
// default (d), indent and join. Anything else is a syntax error.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace qm::support {

struct TemplateError {
  enum class Kind { Syntax, Render };
  Kind kind = Kind::Syntax;
  std::string message;
  std::string name;  // the template's name
  std::size_t line = 0;

  // "{message} (in {name}:{line})"
  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return nullptr; }
};

struct TemplateValue;
using TemplateList = std::vector<TemplateValue>;
using TemplateDict = std::vector<std::pair<TemplateValue, TemplateValue>>;

struct TemplateValue {
  struct Undefined {
    std::string hint;  // what was looked up, for error texts
  };
  struct None {};
  using Data =
      std::variant<Undefined, None, bool, std::int64_t, double, std::string,
                   std::shared_ptr<const TemplateList>, std::shared_ptr<const TemplateDict>>;
  Data data;

  TemplateValue() : data(Undefined{}) {}
  TemplateValue(Data d) : data(std::move(d)) {}
  TemplateValue(std::string s) : data(std::move(s)) {}
  TemplateValue(const char* s) : data(std::string(s)) {}
  TemplateValue(TemplateList items)
      : data(std::make_shared<const TemplateList>(std::move(items))) {}
};

using TemplateVars = std::map<std::string, TemplateValue, std::less<>>;

class Template {
 public:
  // Compiles the source; syntax errors, unknown filters and unknown tests fail here.
  [[nodiscard]] static std::expected<Template, TemplateError> compile(std::string_view source,
                                                                      std::string name);
  [[nodiscard]] std::expected<std::string, TemplateError> render(const TemplateVars& vars) const;

  struct Node;

 private:
  Template(std::string name, std::shared_ptr<const std::vector<Node>> body)
      : name_(std::move(name)), body_(std::move(body)) {}
  std::string name_;
  std::shared_ptr<const std::vector<Node>> body_;
};

}  // namespace qm::support
