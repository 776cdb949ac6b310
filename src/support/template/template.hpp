#pragma once

// A template engine of the Jinja kind, for Dockerfile templates, with the classic engine's
// default settings: no auto-escaping, an undefined value prints as nothing, one trailing line
// feed of the template is dropped, every line break reads as "\n", no block trimming.
// Templates have no loader: include, extends and import are syntax errors.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/template/ast.hpp"
#include "support/template/value.hpp"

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

using TemplateValue = tmpl::Value;
using TemplateVars = std::map<std::string, TemplateValue, std::less<>>;

class Template {
 public:
  // Compiles the source; syntax errors fail here, and so do unknown filters and tests except
  // under an `if` or in a conditional expression, where they fail when evaluated.
  [[nodiscard]] static std::expected<Template, TemplateError> compile(std::string_view source,
                                                                      std::string name);
  // Renders within a memory budget for everything the render builds (tmpl::kMaxMemory).
  [[nodiscard]] std::expected<std::string, TemplateError> render(
      const TemplateVars& vars, std::uint64_t memory_limit = tmpl::kMaxMemory) const;

 private:
  static std::expected<Template, TemplateError> compile_source(std::string_view source,
                                                               const std::string& name);
  Template(std::string name, std::shared_ptr<const tmpl::Body> body)
      : name_(std::move(name)), body_(std::move(body)) {}
  std::string name_;
  std::shared_ptr<const tmpl::Body> body_;
};

}  // namespace qm::support
