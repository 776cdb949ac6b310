#pragma once

// The error of every step of an image build. Two variants wrap another such error: one adds
// diagnostic hint lines, one names the builder sandbox and template build a failure happened
// in. Offers text(), debug() and source() like every error of the program.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cli/error.hpp"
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
  // Every other failure is one of the command line's own.
  using Usage = CliError::Usage;
  using Auth = CliError::Auth;
  using Http = CliError::Http;
  using Io = CliError::Io;
  using Json = CliError::Json;
  using Sdk = CliError::Sdk;
  using Other = CliError::Other;
  using Value = std::variant<BuildFailed, WithDiagnostics, CliError>;
  Value value;

  SandboxImageError(Value v) : value(std::move(v)) {}
  SandboxImageError(BuildFailed v) : value(std::move(v)) {}
  SandboxImageError(WithDiagnostics v) : value(std::move(v)) {}
  SandboxImageError(CliError e) : value(std::move(e)) {}
  SandboxImageError(sdk::SdkError e) : value(CliError(std::move(e))) {}
  SandboxImageError(support::HttpError e) : value(CliError(std::move(e))) {}
  SandboxImageError(support::IoError e) : value(CliError(std::move(e))) {}
  SandboxImageError(support::JsonError e) : value(CliError(std::move(e))) {}

  static SandboxImageError other(std::string m) { return CliError::other(std::move(m)); }
  static SandboxImageError usage(std::string m) { return CliError::usage(std::move(m)); }
  static SandboxImageError auth(std::string m) { return CliError::auth(std::move(m)); }
  static SandboxImageError build_failed(std::string sandbox_id, std::string build_id,
                                        SandboxImageError source);
  static SandboxImageError with_diagnostics(SandboxImageError source, std::string messages);

  template <typename T>
  const T* get_if() const {
    if constexpr (std::is_same_v<T, BuildFailed> || std::is_same_v<T, WithDiagnostics>) {
      return std::get_if<T>(&value);
    } else {
      const auto* cli = std::get_if<CliError>(&value);
      return cli == nullptr ? nullptr : cli->get_if<T>();
    }
  }
  template <typename T>
  bool is() const {
    return get_if<T>() != nullptr;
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
