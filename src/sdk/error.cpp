/*
 * Turns the library's error values into names, messages, debug forms and cause chains. Each error
 * class holds a variant, and its four methods derive their answer from the alternative that is
 * active at the time. SdkError is the outer layer: its wrapping variants hand text, debug and
 * source on to the error they carry, while its message variants format their own. The name tables
 * depend on the declaration order of the variants, so a change to a variant must be matched here.
 * The HTTP phrase lookup serves the server error text and is open to other callers.
 */
#include "sdk/error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace qm::sdk {

using support::as_cause;
using support::Cause;
using support::debug_quote;
using support::overloaded;

namespace {

// Name of the active alternative, from a table in variant order.
template <typename V, std::size_t N>
std::string_view name_of(const V& v, const std::string_view (&names)[N]) {
  // A table with too few or too many names fails to compile. Names in the wrong order do not, so
  // each table must be kept in the variant's declaration order by hand.
  static_assert(std::variant_size_v<V> == N);
  // The variant must hold a value; a valueless one has the index variant_npos, far outside the
  // table.
  return names[v.index()];
}

// Debug form of an alternative with one unnamed value. Nested calls show nested errors, as in
// Middleware(Http(...)).
std::string wrap(std::string_view name, std::string_view inner) {
  return fmt::format("{}({})", name, inner);
}

}  // namespace

// Returns an empty view for a code that is not listed, such as 306 or 599, and leaves the wording
// for that case to the caller. The views point at string literals, so they stay valid for the
// whole run.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string http_status_text(int status) {
  std::string_view phrase = http_reason_phrase(status);
  // 404 gives "404 Not Found", and 599 gives "599 <unknown status code>". The number is printed in
  // both cases, so an unlisted code is not lost.
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// ---- ApplicationsError ----

std::string_view ApplicationsError::variant_name() const {
  // Indexed by the variant's position, so a new alternative needs its name at the same place here.
  static constexpr std::string_view kNames[] = {
      "ApplicationNotFound", "FunctionCallNotFound", "Http", "InvalidRequest", "Json",
      "RequestNotFound"};
  return name_of(value, kNames);
}

std::string ApplicationsError::text() const {
  // The visitor has no catch-all, so a new alternative does not compile until it is given a
  // message here. The same holds for the other visits in text() and debug().
  return std::visit(
      overloaded{
          [](const ApplicationNotFound& v) {
            return fmt::format("Application not found: {}", v.name);
          },
          [](const FunctionCallNotFound& v) {
            return fmt::format("Function call not found: {}", v.id);
          },
          [](const Http& v) { return fmt::format("HTTP request failed: {}", v.error.text()); },
          [](const InvalidRequest& v) {
            return fmt::format("Invalid request data: {}", v.message);
          },
          [](const Json& v) { return fmt::format("JSON error: {}", v.error.text()); },
          [](const RequestNotFound& v) { return fmt::format("Request not found: {}", v.id); },
      },
      value);
}

// Strings go through debug_quote here, while text() inserts them raw. Alternatives with named
// fields print as a name and braces, those with a bare value through wrap.
std::string ApplicationsError::debug() const {
  return std::visit(
      overloaded{
          [](const ApplicationNotFound& v) {
            // Doubled braces are fmt's escape for single ones, so the output starts with
            // "ApplicationNotFound { name: ".
            return fmt::format("ApplicationNotFound {{ name: {} }}", debug_quote(v.name));
          },
          [](const FunctionCallNotFound& v) {
            return fmt::format("FunctionCallNotFound {{ id: {} }}", debug_quote(v.id));
          },
          [](const Http& v) { return wrap("Http", v.error.debug()); },
          [](const InvalidRequest& v) { return wrap("InvalidRequest", debug_quote(v.message)); },
          [](const Json& v) { return wrap("Json", v.error.debug()); },
          [](const RequestNotFound& v) {
            return fmt::format("RequestNotFound {{ id: {} }}", debug_quote(v.id));
          },
      },
      value);
}

// Only Http and Json carry another error. That error itself becomes the next link of the chain,
// although text() has already included its message, so printing the whole chain shows it twice.
std::shared_ptr<const Cause> ApplicationsError::source() const {
  if (auto* h = std::get_if<Http>(&value)) return as_cause(h->error);
  if (auto* j = std::get_if<Json>(&value)) return as_cause(j->error);
  return nullptr;
}

// ---- ImagesError ----

std::string_view ImagesError::variant_name() const {
  // Same rule as above: the position in this table is the variant index.
  static constexpr std::string_view kNames[] = {
      "BuildFailed", "BuildNotFound", "BuildTimeout", "Http", "InvalidBuildRequest", "Json"};
  return name_of(value, kNames);
}

// The wrapped Http and Json errors are given a prefix here. SdkError::text() adds none of its own
// for an ImagesError, so this is the final wording.
std::string ImagesError::text() const {
  return std::visit(
      overloaded{
          [](const BuildFailed& v) { return fmt::format("Build failed: {} - {}", v.id, v.reason); },
          [](const BuildNotFound& v) { return fmt::format("Build not found: {}", v.id); },
          [](const BuildTimeout& v) {
            // Reports how many attempts were made, not how much time passed.
            return fmt::format("Build timed out after {} attempts", v.attempts);
          },
          [](const Http& v) { return fmt::format("HTTP request failed: {}", v.error.text()); },
          [](const InvalidBuildRequest& v) {
            return fmt::format("Invalid build request: {}", v.message);
          },
          [](const Json& v) { return fmt::format("JSON error: {}", v.error.text()); },
      },
      value);
}

std::string ImagesError::debug() const {
  return std::visit(overloaded{
                        [](const BuildFailed& v) {
                          // The one alternative here with two fields; they are printed in the
                          // order id, reason.
                          return fmt::format("BuildFailed {{ id: {}, reason: {} }}",
                                             debug_quote(v.id), debug_quote(v.reason));
                        },
                        [](const BuildNotFound& v) {
                          return fmt::format("BuildNotFound {{ id: {} }}", debug_quote(v.id));
                        },
                        [](const BuildTimeout& v) {
                          return fmt::format("BuildTimeout {{ attempts: {} }}", v.attempts);
                        },
                        [](const Http& v) { return wrap("Http", v.error.debug()); },
                        [](const InvalidBuildRequest& v) {
                          return wrap("InvalidBuildRequest", debug_quote(v.message));
                        },
                        [](const Json& v) { return wrap("Json", v.error.debug()); },
                    },
                    value);
}

// The build alternatives hold only plain values, so they end the chain with null; Http and Json
// continue it with the error they wrap.
std::shared_ptr<const Cause> ImagesError::source() const {
  if (auto* h = std::get_if<Http>(&value)) return as_cause(h->error);
  if (auto* j = std::get_if<Json>(&value)) return as_cause(j->error);
  return nullptr;
}

// ---- SecretsError ----

std::string_view SecretsError::variant_name() const {
  // Read across the rows: the layout is in columns, but the index still runs from left to right,
  // with "SecretNotFound" last at index 5.
  static constexpr std::string_view kNames[] = {
      "Http",          "InvalidSecretData", "Json", "OrganizationNotFound", "ProjectNotFound",
      "SecretNotFound"};
  return name_of(value, kNames);
}

// Identifiers are inserted as they are, without quotes, so an empty id leaves the message ending
// after the colon and space.
std::string SecretsError::text() const {
  return std::visit(
      overloaded{
          [](const Http& v) { return fmt::format("HTTP request failed: {}", v.error.text()); },
          [](const InvalidSecretData& v) {
            return fmt::format("Invalid secret data: {}", v.message);
          },
          [](const Json& v) { return fmt::format("JSON error: {}", v.error.text()); },
          [](const OrganizationNotFound& v) {
            return fmt::format("Organization not found: {}", v.id);
          },
          [](const ProjectNotFound& v) { return fmt::format("Project not found: {}", v.id); },
          [](const SecretNotFound& v) { return fmt::format("Secret not found: {}", v.id); },
      },
      value);
}

std::string SecretsError::debug() const {
  return std::visit(
      overloaded{
          [](const Http& v) { return wrap("Http", v.error.debug()); },
          [](const InvalidSecretData& v) {
            return wrap("InvalidSecretData", debug_quote(v.message));
          },
          [](const Json& v) { return wrap("Json", v.error.debug()); },
          [](const OrganizationNotFound& v) {
            // Organization and project ids print in parentheses, while SecretNotFound below names
            // its `id` field in braces. The shape follows the alternative and not the kind of
            // error, so the three cannot share one format.
            return wrap("OrganizationNotFound", debug_quote(v.id));
          },
          [](const ProjectNotFound& v) { return wrap("ProjectNotFound", debug_quote(v.id)); },
          [](const SecretNotFound& v) {
            return fmt::format("SecretNotFound {{ id: {} }}", debug_quote(v.id));
          },
      },
      value);
}

// A null result means that the error is the last link, as for each not-found alternative and for
// invalid secret data.
std::shared_ptr<const Cause> SecretsError::source() const {
  if (auto* h = std::get_if<Http>(&value)) return as_cause(h->error);
  if (auto* j = std::get_if<Json>(&value)) return as_cause(j->error);
  return nullptr;
}

// ---- ImageDefinitionBuilderError ----

std::string_view ImageDefinitionBuilderError::variant_name() const {
  // With two alternatives, the index is 0 for a missing field and 1 for a failed validation.
  static constexpr std::string_view kNames[] = {"UninitializedField", "ValidationError"};
  return name_of(value, kNames);
}

// A missing field named "image" reads "`image` must be initialized". A validation message is shown
// unchanged, so it has to make sense without a prefix.
std::string ImageDefinitionBuilderError::text() const {
  if (auto* u = std::get_if<UninitializedField>(&value)) {
    return fmt::format("`{}` must be initialized", u->field);
  }
  return std::get<ValidationError>(value).message;
}

std::string ImageDefinitionBuilderError::debug() const {
  if (auto* u = std::get_if<UninitializedField>(&value)) {
    return wrap("UninitializedField", debug_quote(u->field));
  }
  // Past the test above only ValidationError is left, so std::get finds its alternative.
  return wrap("ValidationError", debug_quote(std::get<ValidationError>(value).message));
}

// Neither alternative wraps another error, so the chain ends here.
std::shared_ptr<const Cause> ImageDefinitionBuilderError::source() const {
  return nullptr;
}

// ---- SdkError ----

std::string_view SdkError::variant_name() const {
  // Unlike the tables above, this one is not alphabetical: "Middleware" comes before "Images".
  // Sorting it would still compile but would give errors the wrong names.
  static constexpr std::string_view kNames[] = {"Applications",
                                                "Authentication",
                                                "Authorization",
                                                "Http",
                                                "Middleware",
                                                "Images",
                                                "InvalidHeaderValue",
                                                "ClientError",
                                                "Io",
                                                "Json",
                                                "JsonWithError",
                                                "Secrets",
                                                "ServerError",
                                                "EventSourceError"};
  return name_of(value, kNames);
}

// Picks one member out of the error body, for callers that want to show only that part. If the
// lookup finds nothing, the full message is returned, so the caller gets a string either way.
std::string SdkError::ServerError::member_or_message(std::string_view key) const {
  // Without a body as read, the message is the body.
  auto member = body ? support::error_body_member(*body, key)
                     : support::error_body_member(std::string_view(message), key);
  return member ? std::move(*member) : message;
}

SdkError SdkError::server_error(std::uint16_t status, support::ErrorBody body,
                                std::string_view default_text) {
  // The text is taken before the body is moved into shared storage below; after the move the body
  // could no longer be relied on to supply it.
  std::string shown = body.shown();
  // The default replaces only an empty text: a 502 with an empty body shows `default_text`, while
  // a body with any shown text keeps its own.
  if (shown.empty()) shown = default_text;
  // The body is kept beside the message so that member_or_message can search it later. It is const
  // and shared, so copies of the error refer to one body instead of duplicating it.
  return ServerError{status, std::move(shown),
                     std::make_shared<const support::ErrorBody>(std::move(body))};
}

// Variants that wrap an error return its text without a prefix, so the wrapping is invisible in
// messages. Variants that hold only a message put their category in front.
std::string SdkError::text() const {
  return std::visit(
      overloaded{
          [](const Applications& v) { return v.error.text(); },
          [](const Authentication& v) {
            return fmt::format("Authentication failed: {}", v.message);
          },
          [](const Authorization& v) { return fmt::format("Authorization failed: {}", v.message); },
          [](const Http& v) { return v.error.text(); },
          [](const Middleware& v) {
            // The generic lambda serves both errors a Middleware variant can hold, as each has a
            // text() method.
            return std::visit([](const auto& e) { return e.text(); }, v.error);
          },
          [](const Images& v) { return v.error.text(); },
          [](const InvalidHeaderValue& v) {
            return fmt::format("Invalid header value: {}", v.message);
          },
          [](const ClientError& v) { return fmt::format("Client error: {}", v.message); },
          [](const Io& v) { return v.error.text(); },
          [](const Json& v) { return v.error.text(); },
          [](const JsonWithError& v) { return v.error.text(); },
          [](const Secrets& v) { return v.error.text(); },
          [](const ServerError& v) {
            // Status 503 with the message "busy" gives "Server error: 503 Service Unavailable -
            // busy".
            return fmt::format("Server error: {} - {}", http_status_text(v.status), v.message);
          },
          [](const EventSourceError& v) { return fmt::format("EventSource error: {}", v.message); },
      },
      value);
}

// In contrast to text(), each wrapping level is named, so the output shows the path an error took,
// such as Applications(Http(...)).
std::string SdkError::debug() const {
  return std::visit(
      overloaded{
          [](const Applications& v) { return wrap("Applications", v.error.debug()); },
          [](const Authentication& v) { return wrap("Authentication", debug_quote(v.message)); },
          [](const Authorization& v) { return wrap("Authorization", debug_quote(v.message)); },
          [](const Http& v) { return wrap("Http", v.error.debug()); },
          [](const Middleware& v) {
            // Two names are printed: the outer one is this variant, the inner one tells which kind
            // of error it holds. A general error therefore reads Middleware(Middleware(...)), and
            // the repetition is intended to keep the two levels apart.
            if (auto* h = std::get_if<support::HttpError>(&v.error)) {
              return wrap("Middleware", wrap("Http", h->debug()));
            }
            return wrap("Middleware",
                        wrap("Middleware", std::get<support::Error>(v.error).debug()));
          },
          [](const Images& v) { return wrap("Images", v.error.debug()); },
          [](const InvalidHeaderValue& v) {
            return wrap("InvalidHeaderValue", debug_quote(v.message));
          },
          [](const ClientError& v) { return wrap("ClientError", debug_quote(v.message)); },
          [](const Io& v) { return wrap("Io", v.error.debug()); },
          [](const Json& v) { return wrap("Json", v.error.debug()); },
          [](const JsonWithError& v) { return wrap("JsonWithError", v.error.debug()); },
          [](const Secrets& v) { return wrap("Secrets", v.error.debug()); },
          [](const ServerError& v) {
            // Prints the bare status number without its phrase, and leaves out the stored body;
            // only the message derived from it appears.
            return fmt::format("ServerError {{ status: {}, message: {} }}", v.status,
                               debug_quote(v.message));
          },
          [](const EventSourceError& v) {
            return wrap("EventSourceError", debug_quote(v.message));
          },
      },
      value);
}

// A wrapping variant adds no link of its own: the chain goes on with the wrapped error's cause.
std::shared_ptr<const Cause> SdkError::source() const {
  // The last lambda catches each alternative not named before it, and those end the chain. A new
  // alternative that wraps an error therefore compiles without a lambda of its own but loses its
  // cause. std::visit needs one return type from all lambdas, which is why those returning nullptr
  // spell theirs out.
  return std::visit(overloaded{
                        [](const Applications& v) { return v.error.source(); },
                        [](const Http& v) { return v.error.source(); },
                        [](const Middleware& v) -> std::shared_ptr<const Cause> {
                          if (auto* h = std::get_if<support::HttpError>(&v.error))
                            return h->source();
                          // A general error's source() is its own object; its cause is the link
                          // below that.
                          auto self = std::get<support::Error>(v.error).source();
                          // Either step can be null: without an object of its own, or with no
                          // cause below it, the chain ends here.
                          return self ? self->source : nullptr;
                        },
                        [](const Images& v) { return v.error.source(); },
                        [](const Io& v) { return v.error.source(); },
                        [](const Json& v) { return v.error.source(); },
                        [](const JsonWithError& v) { return v.error.source(); },
                        [](const Secrets& v) { return v.error.source(); },
                        [](const auto&) -> std::shared_ptr<const Cause> { return nullptr; },
                    },
                    value);
}

}  // namespace qm::sdk
