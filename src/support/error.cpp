/*
 * Renders errors as display text and as structured debug text, and links them into cause chains.
 * Attaching context turns the existing error into a Cause through source(), which fixes both of
 * its renderings at that moment. debug() then walks the links from the newest cause down to the
 * oldest.
 */
#include "support/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qm::support {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

IoError IoError::from_errno(int err) {
  return IoError{std::error_code(err, std::generic_category()), {}};
}
IoError IoError::last() {
  // Must run before any other call can overwrite errno.
  return from_errno(errno);
}
IoError IoError::other(std::string message) {
  return IoError{{}, std::move(message)};
}

std::string IoError::text() const {
  // A message wins over the code; with neither, the text is empty.
  if (!message.empty() || !code) return message;
  return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
}

std::string IoError::debug() const {
  if (!message.empty() || !code)
    return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(message));
  return fmt::format("Os {{ code: {}, message: {} }}", code.value(),
                     debug_quote(std::strerror(code.value())));
}

Error Error::context(std::string message) const {
  return Error(std::move(message), source());
}

std::string Error::debug() const {
  std::string out = message_;
  if (underlying_) {
    out += "\n\nCaused by:";
    // A lone cause is not numbered; a chain is numbered from 0.
    const auto shown = [](const Cause& c) -> const std::string& {
      return c.debug_in_chain ? c.debug : c.text;
    };
    if (!underlying_->source) return out + "\n    " + shown(*underlying_);
    int i = 0;
    // With "c" attached over "b" over "a", the lines read "0: b" and "1: a" beneath "c".
    for (auto c = underlying_; c; c = c->source) out += fmt::format("\n    {}: {}", i++, shown(*c));
  }
  return out;
}

std::shared_ptr<const Cause> Error::source() const {
  return std::make_shared<const Cause>(Cause{message_, debug(), underlying_});
}

}  // namespace qm::support
