#pragma once

// The command line's error type, its error report and its exit statuses.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "sdk/error.hpp"
#include "support/error.hpp"
#include "support/json/json_error.hpp"
#include "support/net/http_error.hpp"
#include "support/toml.hpp"

namespace qm::cli {

class CliError {
 public:
  struct Usage {
    std::string message;
  };
  struct Auth {
    std::string message;
  };
  struct Config {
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
  struct Toml {
    support::TomlError error;
  };
  struct TomlSer {
    support::TomlError error;
  };
  struct Sdk {
    sdk::SdkError error;
  };
  struct Other {
    support::Error error;
  };
  struct Cancelled {};
  struct ExitCode {
    std::int32_t code = 0;
    std::string report;  // printed as it is on standard error, without "Error: "
  };
  using Value = std::variant<Usage, Auth, Config, Http, Io, Json, Toml, TomlSer, Sdk, Other,
                             Cancelled, ExitCode>;
  Value value;

  template <typename T>
  requires(std::same_as<std::decay_t<T>, Usage> || std::same_as<std::decay_t<T>, Auth> ||
           std::same_as<std::decay_t<T>, Config> || std::same_as<std::decay_t<T>, Http> ||
           std::same_as<std::decay_t<T>, Io> || std::same_as<std::decay_t<T>, Json> ||
           std::same_as<std::decay_t<T>, Toml> || std::same_as<std::decay_t<T>, TomlSer> ||
           std::same_as<std::decay_t<T>, Sdk> || std::same_as<std::decay_t<T>, Other> ||
           std::same_as<std::decay_t<T>, Cancelled> || std::same_as<std::decay_t<T>, ExitCode>)
      CliError(T&& v)
      : value(std::forward<T>(v)) {}

  // Wrapping constructions straight from the payload types (a TomlError becomes `Toml`;
  // use toml_ser() for a write error).
  CliError(support::HttpError e) : value(Http{std::move(e)}) {}
  CliError(support::IoError e) : value(Io{std::move(e)}) {}
  CliError(support::JsonError e) : value(Json{std::move(e)}) {}
  CliError(support::TomlError e) : value(Toml{std::move(e)}) {}
  CliError(sdk::SdkError e) : value(Sdk{std::move(e)}) {}
  CliError(support::Error e) : value(Other{std::move(e)}) {}

  static CliError usage(std::string m) { return Usage{std::move(m)}; }
  static CliError auth(std::string m) { return Auth{std::move(m)}; }
  static CliError config(std::string m) { return Config{std::move(m)}; }
  static CliError toml_ser(support::TomlError e) { return TomlSer{std::move(e)}; }
  static CliError other(std::string m) { return Other{support::Error(std::move(m))}; }
  static CliError cancelled() { return Cancelled{}; }
  static CliError exit_code(std::int32_t code) { return ExitCode{code}; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  std::size_t index() const { return value.index(); }
  std::string_view variant_name() const;

  std::string text() const;
  std::string debug() const;
  std::shared_ptr<const support::Cause> source() const;
};

// The report printed on standard error for a failed command: "Error: {}", one
// "  Caused by: {}" line per cause whose text is not already inside the last line printed,
// and with `debug` the structured rendering after "\nDebug info:\n". Every line ends in a
// line feed.
std::string render_error_report(const CliError& error, bool debug);

// The process exit status for a failed command. `ExitCode(n)` gives the low eight bits of n,
// except that a non-zero n whose low eight bits are zero gives 1, so a failure never reads
// as success; every other variant gives 1.
int exit_status(const CliError& error);

// True for the variants after which nothing is printed (`Cancelled`, `ExitCode`).
bool is_silent(const CliError& error);

// What the entry point does with a failed command: print `report` (empty when silent) to
// standard error, then exit with `status`.
struct ErrorOutcome {
  std::string report;
  int status = 1;
};
ErrorOutcome error_outcome(const CliError& error, bool debug);

}  // namespace qm::cli
