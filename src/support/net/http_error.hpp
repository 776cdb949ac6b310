#pragma once

#include <memory>
#include <string>

#include "support/error.hpp"

namespace qm::support {

// An error of the HTTP client. The kind tells a failed connect from a time-out from a
// failure while reading the body; `message` never holds a credential.
struct HttpError {
  enum class Kind { Builder, Connect, Timeout, Request, Redirect, Body, Decode };
  Kind kind = Kind::Request;
  std::string message;  // display text
  std::shared_ptr<const Cause> cause;

  std::string text() const { return message; }
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return cause; }

  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_connect() const { return kind == Kind::Connect; }
};

}  // namespace qm::support
