#pragma once

// The common shape of errors. Every error type of the program offers
//   std::string text() const;                     display text
//   std::string debug() const;                    structured rendering for --debug
//   std::shared_ptr<const Cause> source() const;  next link of the cause chain, or null
// and converts to a `Cause`, the type-erased link that error reports walk. A type whose
// structured rendering says more than its text (a format error naming the offending
// input, say) declares `static constexpr bool kDebugInChain = true;` to be shown by that
// rendering in the chain of a general error's debug rendering.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace qm::support {

struct Cause {
  std::string text;
  std::string debug;
  std::shared_ptr<const Cause> source;
  bool debug_in_chain = false;  // shown by `debug`, not `text`, in a chain's debug rendering
};

template <typename E>
concept ErrorLike = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
  { e.source() } -> std::convertible_to<std::shared_ptr<const Cause>>;
};

template <typename E>
constexpr bool debug_in_chain() {
  if constexpr (requires { E::kDebugInChain; })
    return E::kDebugInChain;
  else
    return false;
}

template <ErrorLike E>
std::shared_ptr<const Cause> as_cause(const E& e) {
  return std::make_shared<const Cause>(Cause{e.text(), e.debug(), e.source(), debug_in_chain<E>()});
}

// Quotes a text the way structured renderings show strings: between double quotes, with
// quotes and backslashes escaped and control characters written as escapes.
std::string debug_quote(std::string_view text);

// An operating-system I/O error: "No such file or directory (os error 2)".
struct IoError {
  std::error_code code;
  std::string message;  // set only for errors made from a message rather than an errno

  static IoError from_errno(int err);
  static IoError last();  // from the current errno
  static IoError other(std::string message);

  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return nullptr; }
};

// A general error value that stacks context: the outermost message is its display text,
// and each message it was attached over is the next link of its chain.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::shared_ptr<const Cause> underlying)
      : message_(std::move(message)), underlying_(std::move(underlying)) {}

  template <ErrorLike E>
  static Error wrap(std::string message, const E& underlying) {
    return Error(std::move(message), as_cause(underlying));
  }
  // Attaches a message over this error.
  Error context(std::string message) const;

  const std::string& message() const { return message_; }
  std::string text() const { return message_; }
  std::string debug() const;
  // The error object itself, whose text is the outermost message again and whose own
  // source is the error the message was attached to.
  std::shared_ptr<const Cause> source() const;

 private:
  std::string message_;
  std::shared_ptr<const Cause> underlying_;
};

}  // namespace qm::support
