/*
 * Compiles template source to a parsed body and renders that body with the caller's variables.
 * Source passes through line-break normalizing, tokenizing and parsing, and the first stage to
 * fail ends the compile with a Syntax error. Rendering gives the const body to a new evaluator and
 * turns its failure into a Render error. Both entry points also turn memory exhaustion into an
 * error value; copies of a Template share one body.
 */
#include "support/template/template.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "support/template/evaluator.hpp"
#include "support/template/lexer.hpp"
#include "support/template/parser.hpp"

namespace qm::support {

std::string TemplateError::text() const {
  return fmt::format("{} (in {}:{})", message, name, line);
}

std::string TemplateError::debug() const {
  return fmt::format("TemplateError {{ kind: {}, message: {}, name: {}, line: {} }}",
                     kind == Kind::Syntax ? "Syntax" : "Render", debug_quote(message),
                     debug_quote(name), line);
}

namespace {

// Line breaks of any kind read as "\n", and one trailing line break is dropped.
std::string normalize_source(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // "\r\n" gives one "\n", so "a\r\n\r\n" becomes "a\n\n" and then, with one break dropped,
    // "a\n".
    if (source[i] == '\r') {
      out += '\n';
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += source[i];
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::expected<Template, TemplateError> Template::compile(std::string_view source,
                                                         std::string name) {
  try {
    return compile_source(source, name);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(
      TemplateError{TemplateError::Kind::Syntax, std::string(tmpl::kOutOfMemory), name, 0});
}

std::expected<Template, TemplateError> Template::compile_source(std::string_view source,
                                                                const std::string& name) {
  auto tokens = tmpl::tokenize(normalize_source(source));
  if (!tokens) {
    return std::unexpected(TemplateError{TemplateError::Kind::Syntax,
                                         "syntax error: " + tokens.error().message, name,
                                         tokens.error().line});
  }
  auto body = tmpl::parse(std::move(*tokens));
  if (!body) {
    return std::unexpected(TemplateError{TemplateError::Kind::Syntax,
                                         "syntax error: " + body.error().message, name,
                                         body.error().line});
  }
  return Template(name, std::make_shared<const tmpl::Body>(std::move(*body)));
}

std::expected<std::string, TemplateError> Template::render(const TemplateVars& vars,
                                                          std::uint64_t memory_limit) const {
  tmpl::Evaluator ev;
  // Copying the variables may fail too; the evaluator catches its own failures.
  std::expected<std::string, tmpl::RenderFailure> out;
  try {
    auto globals = std::make_shared<tmpl::Scope>();
    // Each render fills a scope of its own, and the map's unique keys mean no name is added twice.
    for (const auto& [k, v] : vars) globals->vars.emplace_back(k, v);
    out = ev.render(*body_, std::move(globals), memory_limit);
  } catch (const std::bad_alloc&) {
    out = std::unexpected(tmpl::RenderFailure{std::string(tmpl::kOutOfMemory), 0});
  } catch (const std::length_error&) {
    out = std::unexpected(tmpl::RenderFailure{std::string(tmpl::kOutOfMemory), 0});
  }
  if (!out) {
    // The evaluator's failure has only a message and a line; the template's name is added here.
    return std::unexpected(
        TemplateError{TemplateError::Kind::Render, out.error().message, name_, out.error().line});
  }
  return std::move(*out);
}

}  // namespace qm::support
