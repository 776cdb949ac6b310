#include "cli/json_output.hpp"

#include "support/text/text.hpp"

namespace qm::cli {

namespace {

// The writer escapes the C0 controls only. DEL, the C1 controls (U+0080 to U+009F, which a
// terminal may act on: U+009B starts a control sequence) and the line and paragraph separators
// are written as \u escapes too: the same JSON value, and nothing a terminal or a JavaScript
// reader takes for a control or a line break. Outside strings the text is ASCII; the text is
// copied only from the first byte that may start such a character.
std::string escape_controls_in_json(std::string text) {
  const auto may_start = [](unsigned char c) { return c == 0x7F || c == 0xC2 || c == 0xE2; };
  std::size_t i = 0;
  while (i < text.size() && !may_start(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return text;
  std::string out(text, 0, i);
  out.reserve(text.size() + 16);
  support::append_escaped(out, std::string_view(text).substr(i),
                          {.line_breaks = false, .invisible = false, .json = true});
  return out;
}

}  // namespace

std::string pretty_json(const nlohmann::json& value) {
  return escape_controls_in_json(
      value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  return escape_controls_in_json(
      value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

std::string json_for_output(std::string text, bool terminal) {
  return terminal ? support::escape_json_for_terminal(text) : text;
}

Outcome print_json_text(const Io& io, std::string text) {
  return io.print(json_for_output(std::move(text), io.stdout_terminal));
}

Outcome print_json(const Io& io, const nlohmann::json& value) {
  return print_json_text(io, pretty_json(value));
}

Outcome print_json(const Io& io, const nlohmann::ordered_json& value) {
  return print_json_text(io, pretty_json(value));
}

}  // namespace qm::cli
