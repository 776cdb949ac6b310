#pragma once

// Errors of the cloud client library: the per-service errors and `SdkError`, which every
// library operation returns. Each offers text(), debug() and source() (see support/error.hpp).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "support/error.hpp"
#include "support/json/json_error.hpp"
#include "support/net/http.hpp"
#include "support/net/http_error.hpp"

namespace qm::sdk {

// Standard reason phrase of an HTTP status code ("Not Found"), or empty when it has none.
std::string_view http_reason_phrase(int status);
// "404 Not Found", or "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(int status);

namespace detail {
template <typename T, typename Variant>
struct is_alternative;
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::same_as<T, Ts> || ...)> {};
}  // namespace detail

// Shared shape of the tagged error types below: a variant of tag structs, constructible
// implicitly from any of them, with index() and get_if<T>() for callers that match.
#define QM_ERROR_VARIANT_ACCESS(Type)                                        \
  template <typename T>                                                      \
  requires detail::is_alternative<std::decay_t<T>, Value>::value Type(T&& v) \
      : value(std::forward<T>(v)) {}                                         \
  template <typename T>                                                      \
  const T* get_if() const {                                                  \
    return std::get_if<T>(&value);                                           \
  }                                                                          \
  template <typename T>                                                      \
  bool is() const {                                                          \
    return std::holds_alternative<T>(value);                                 \
  }                                                                          \
  std::size_t index() const {                                                \
    return value.index();                                                    \
  }                                                                          \
  std::string_view variant_name() const;                                     \
  std::string text() const;                                                  \
  std::string debug() const;                                                 \
  std::shared_ptr<const support::Cause> source() const;

class ApplicationsError {
 public:
  struct ApplicationNotFound {
    std::string name;
  };
  struct FunctionCallNotFound {
    std::string id;
  };
  struct Http {
    support::HttpError error;
  };
  struct InvalidRequest {
    std::string message;
  };
  struct Json {
    support::JsonError error;
  };
  struct RequestNotFound {
    std::string id;
  };
  using Value = std::variant<ApplicationNotFound, FunctionCallNotFound, Http, InvalidRequest, Json,
                             RequestNotFound>;
  Value value;

  QM_ERROR_VARIANT_ACCESS(ApplicationsError)
};

class ImagesError {
 public:
  struct BuildFailed {
    std::string id;
    std::string reason;
  };
  struct BuildNotFound {
    std::string id;
  };
  struct BuildTimeout {
    std::uint32_t attempts = 0;
  };
  struct Http {
    support::HttpError error;
  };
  struct InvalidBuildRequest {
    std::string message;
  };
  struct Json {
    support::JsonError error;
  };
  using Value =
      std::variant<BuildFailed, BuildNotFound, BuildTimeout, Http, InvalidBuildRequest, Json>;
  Value value;

  QM_ERROR_VARIANT_ACCESS(ImagesError)
};

class SecretsError {
 public:
  struct Http {
    support::HttpError error;
  };
  struct InvalidSecretData {
    std::string message;
  };
  struct Json {
    support::JsonError error;
  };
  struct OrganizationNotFound {
    std::string id;
  };
  struct ProjectNotFound {
    std::string id;
  };
  struct SecretNotFound {
    std::string id;
  };
  using Value = std::variant<Http, InvalidSecretData, Json, OrganizationNotFound, ProjectNotFound,
                             SecretNotFound>;
  Value value;

  QM_ERROR_VARIANT_ACCESS(SecretsError)
};

// Error of the builder that assembles an image definition record.
class ImageDefinitionBuilderError {
 public:
  struct UninitializedField {
    std::string field;
  };
  struct ValidationError {
    std::string message;
  };
  using Value = std::variant<UninitializedField, ValidationError>;
  Value value;

  QM_ERROR_VARIANT_ACCESS(ImageDefinitionBuilderError)
};

class SdkError {
 public:
  struct Applications {
    ApplicationsError error;
  };
  struct Authentication {
    std::string message;
  };
  struct Authorization {
    std::string message;
  };
  struct Http {
    support::HttpError error;
  };
  // A failed request execution: the HTTP client's own error, or one raised by a middleware.
  struct Middleware {
    std::variant<support::HttpError, support::Error> error;
  };
  struct Images {
    ImagesError error;
  };
  struct InvalidHeaderValue {
    std::string message;
  };
  struct ClientError {
    std::string message;
  };
  struct Io {
    support::IoError error;
  };
  struct Json {
    support::JsonError error;
  };
  struct JsonWithError {
    support::JsonPathError error;
  };
  struct Secrets {
    SecretsError error;
  };
  struct ServerError {
    std::uint16_t status = 0;
    std::string message;  // the body as an error text shows it
    // The body as read, whole within the limit, for commands that show a member of it.
    std::shared_ptr<const support::ErrorBody> body;

    // The string member `key` of a JSON object body, cut for display; else `message`.
    std::string member_or_message(std::string_view key) const;
  };
  struct EventSourceError {
    std::string message;
  };
  using Value = std::variant<Applications, Authentication, Authorization, Http, Middleware, Images,
                             InvalidHeaderValue, ClientError, Io, Json, JsonWithError, Secrets,
                             ServerError, EventSourceError>;
  Value value;

  QM_ERROR_VARIANT_ACCESS(SdkError)

  // Wrapping constructions straight from the payload types.
  SdkError(ApplicationsError e) : value(Applications{std::move(e)}) {}
  SdkError(ImagesError e) : value(Images{std::move(e)}) {}
  SdkError(SecretsError e) : value(Secrets{std::move(e)}) {}
  SdkError(support::HttpError e) : value(Http{std::move(e)}) {}
  SdkError(support::IoError e) : value(Io{std::move(e)}) {}
  SdkError(support::JsonError e) : value(Json{std::move(e)}) {}
  SdkError(support::JsonPathError e) : value(JsonWithError{std::move(e)}) {}

  static SdkError middleware(support::HttpError e) { return Middleware{std::move(e)}; }
  static SdkError middleware(support::Error e) { return Middleware{std::move(e)}; }
  static SdkError authentication(std::string m) { return Authentication{std::move(m)}; }
  static SdkError authorization(std::string m) { return Authorization{std::move(m)}; }
  static SdkError invalid_header_value(std::string m) { return InvalidHeaderValue{std::move(m)}; }
  static SdkError client_error(std::string m) { return ClientError{std::move(m)}; }
  static SdkError server_error(std::uint16_t status, std::string m) {
    return ServerError{status, std::move(m), nullptr};
  }
  // `default_text` stands for an empty body.
  static SdkError server_error(std::uint16_t status, support::ErrorBody body,
                               std::string_view default_text = {});
  static SdkError event_source_error(std::string m) { return EventSourceError{std::move(m)}; }
};

#undef QM_ERROR_VARIANT_ACCESS

// The display text and the structured rendering under the names the rest of the program uses.
inline std::string fmt_sdk_error(const SdkError& e) {
  return e.text();
}
inline std::string debug_fmt_sdk_error(const SdkError& e) {
  return e.debug();
}
inline std::string fmt_builder_error(const ImageDefinitionBuilderError& e) {
  return e.text();
}

}  // namespace qm::sdk
