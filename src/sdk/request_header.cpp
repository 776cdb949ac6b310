/*
 * Turns a bad header into a ready-made error value instead of throwing. The name is checked first,
 * so a header bad in both parts reports only its name.
 */
#include "sdk/request_header.hpp"

#include <memory>
#include <string>

#include "support/error.hpp"
#include "support/net/http.hpp"

namespace qm::sdk {

std::optional<support::HttpError> header_error(std::string_view name, std::string_view value) {
  std::string text;
  if (!support::is_valid_header_name(name)) {
    text = "invalid HTTP header name";
  } else if (!support::is_valid_header_value(value)) {
    text = "failed to parse header value";
  } else {
    return std::nullopt;
  }
  // The cause carries the message twice, plain and debug-quoted.
  auto cause =
      std::make_shared<const support::Cause>(support::Cause{text, support::debug_quote(text), {}});
  return support::HttpError{support::HttpError::Kind::Builder, "builder error", std::move(cause)};
}

}  // namespace qm::sdk
