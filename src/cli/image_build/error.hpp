#pragma once

// The error of every step of an image build. Two variants wrap another such error: one adds
// diagnostic hint lines, one names the builder sandbox and template build a failure happened
// in. Offers text(), debug() and source() like every error of the program.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/error.hpp"
#include "support/error.hpp"
#include "support/json/json_error.hpp"
#include "support/net/http_error.hpp"

namespace qm::cli::sbx::image {

class SandboxImageError {
 public:
  struct BuildFailed {
    std::string builder_sandbox_id;
    std::string build_id;
    std::shared_ptr<const SandboxImageError> source;
  };
  struct WithDiagnostics {
    std::shared_ptr<const SandboxImageError> source;
    std::string messages;  // hint lines joined with "\n"
  };
  struct Usage {
    std::string message;
  };
  struct Auth {
    std::string message;
  };
  struct Http {
    support::HttpError error;
  };
  struct Io {
    support::IoError error;
  };
  struct Json {
    support::JsonError error;
  };
  struct Sdk {
    sdk::SdkError error;
  };
  struct Other {
    std::string message;
  };
  using Value = std::variant<BuildFailed, WithDiagnostics, Usage, Auth, Http, Io, Json, Sdk, Other>;
  Value value;

  SandboxImageError(Value v) : value(std::move(v)) {}
  SandboxImageError(BuildFailed v) : value(std::move(v)) {}
  SandboxImageError(WithDiagnostics v) : value(std::move(v)) {}
  SandboxImageError(Usage v) : value(std::move(v)) {}
  SandboxImageError(Auth v) : value(std::move(v)) {}
  SandboxImageError(Http v) : value(std::move(v)) {}
  SandboxImageError(Io v) : value(std::move(v)) {}
  SandboxImageError(Json v) : value(std::move(v)) {}
  SandboxImageError(Sdk v) : value(std::move(v)) {}
  SandboxImageError(Other v) : value(std::move(v)) {}
  SandboxImageError(sdk::SdkError e) : value(Sdk{std::move(e)}) {}
  SandboxImageError(support::HttpError e) : value(Http{std::move(e)}) {}
  SandboxImageError(support::IoError e) : value(Io{std::move(e)}) {}
  SandboxImageError(support::JsonError e) : value(Json{std::move(e)}) {}

  static SandboxImageError other(std::string m) { return Other{std::move(m)}; }
  static SandboxImageError usage(std::string m) { return Usage{std::move(m)}; }
  static SandboxImageError auth(std::string m) { return Auth{std::move(m)}; }
  static SandboxImageError build_failed(std::string sandbox_id, std::string build_id,
                                        SandboxImageError source);
  static SandboxImageError with_diagnostics(SandboxImageError source, std::string messages);

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  std::string_view variant_name() const;
  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const support::Cause> source() const;
};

// Worth another try against the sandbox proxy: an `Sdk` error the library counts as a
// passing proxy failure, or an `Http` transport time-out or failed connect.
bool is_transient_proxy_error(const SandboxImageError& error);

}  // namespace qm::cli::sbx::image
