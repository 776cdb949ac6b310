/*
 * Turns a failed command's error into what the entry point needs: display text, a debug rendering,
 * the chain of causes behind it and an exit status. The renderings each visit the one variant held
 * in `value`, and `render_error_report` combines them, walking the causes from `source`.
 * `error_outcome` comes last in that path and pairs the report, or silence, with the status.
 */
#include "cli/error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace qm::cli {

using support::as_cause;
using support::Cause;
using support::debug_quote;
using support::overloaded;

namespace {

std::string wrap(std::string_view name, std::string_view inner) {
  return fmt::format("{}({})", name, inner);
}

}  // namespace

std::string_view CliError::variant_name() const {
  // The variant's index picks the name, so the names must stand in the order of `Value`: an `Http`
  // error has index 3 and reads "Http". The assertion catches a missing or extra name, but not two
  // that are swapped.
  static constexpr std::string_view kNames[] = {"Usage", "Auth",  "Config",    "Http",
                                                "Io",    "Json",  "Toml",      "TomlSer",
                                                "Sdk",   "Other", "Cancelled", "ExitCode"};
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[value.index()];
}

std::string CliError::text() const {
  // There is no catch-all here or in `debug`, so a new variant does not compile until both give it
  // a text. The lambdas must all return `std::string`, which is why the fixed text of `Cancelled`
  // is built as one.
  return std::visit(
      overloaded{
          [](const Usage& v) { return v.message; },
          [](const Auth& v) { return v.message; },
          [](const Config& v) { return v.message; },
          [](const Http& v) { return fmt::format("HTTP request failed: {}", v.error.text()); },
          [](const Io& v) { return fmt::format("IO error: {}", v.error.text()); },
          [](const Json& v) { return v.error.text(); },
          [](const Toml& v) { return v.error.text(); },
          [](const TomlSer& v) { return v.error.text(); },
          [](const Sdk& v) { return v.error.text(); },
          [](const Other& v) { return v.error.text(); },
          [](const Cancelled&) { return std::string("Operation cancelled"); },
          [](const ExitCode& v) { return fmt::format("Process exited with code {}", v.code); },
      },
      value);
}

std::string CliError::debug() const {
  return std::visit(overloaded{
                        [](const Usage& v) { return wrap("Usage", debug_quote(v.message)); },
                        [](const Auth& v) { return wrap("Auth", debug_quote(v.message)); },
                        [](const Config& v) { return wrap("Config", debug_quote(v.message)); },
                        [](const Http& v) { return wrap("Http", v.error.debug()); },
                        [](const Io& v) { return wrap("Io", v.error.debug()); },
                        [](const Json& v) { return wrap("Json", v.error.debug()); },
                        [](const Toml& v) { return wrap("Toml", v.error.debug()); },
                        [](const TomlSer& v) { return wrap("TomlSer", v.error.debug()); },
                        [](const Sdk& v) { return wrap("Sdk", v.error.debug()); },
                        [](const Other& v) { return wrap("Other", v.error.debug()); },
                        [](const Cancelled&) { return std::string("Cancelled"); },
                        [](const ExitCode& v) { return fmt::format("ExitCode({})", v.code); },
                    },
                    value);
}

// The payload is the first cause of a wrapping variant; its text already sits in the display
// text, so the report's substring rule keeps it from being printed twice.
std::shared_ptr<const Cause> CliError::source() const {
  // `Other` starts one level deeper than the other wrappers, at its payload's own source, because
  // `text` already shows the payload itself. Variants without a cause end in the catch-all, and so
  // would a new wrapping variant that is not listed here.
  return std::visit(overloaded{
                        [](const Http& v) { return as_cause(v.error); },
                        [](const Io& v) { return as_cause(v.error); },
                        [](const Json& v) { return as_cause(v.error); },
                        [](const Toml& v) { return as_cause(v.error); },
                        [](const TomlSer& v) { return as_cause(v.error); },
                        [](const Sdk& v) { return as_cause(v.error); },
                        [](const Other& v) { return v.error.source(); },
                        [](const auto&) -> std::shared_ptr<const Cause> { return nullptr; },
                    },
                    value);
}

std::string render_error_report(const CliError& error, bool debug) {
  std::string last = error.text();
  std::string out = fmt::format("Error: {}\n", last);
  for (auto cause = error.source(); cause; cause = cause->source) {
    // A skipped cause leaves `last` as it is, and the walk goes on to deeper ones. After "IO
    // error: denied" a cause "denied" is skipped, while "disk full" is printed and becomes the
    // text that the next cause is compared with. An empty cause text is found in any string, so it
    // never prints a line.
    if (last.find(cause->text) != std::string::npos) continue;
    out += fmt::format("  Caused by: {}\n", cause->text);
    last = cause->text;
  }
  if (debug) out += fmt::format("\nDebug info:\n  {}\n", error.debug());
  return out;
}

int exit_status(const CliError& error) {
  if (auto* e = error.get_if<CliError::ExitCode>()) {
    // The unsigned cast makes the low bits of a negative code well defined: -1 gives 255, 258
    // gives 2, and 256 gives 0, which the next line turns into 1.
    int low = static_cast<int>(static_cast<std::uint32_t>(e->code) & 0xFFu);
    if (e->code != 0 && low == 0) return 1;
    return low;
  }
  return 1;
}

bool is_silent(const CliError& error) {
  return error.is<CliError::Cancelled>() || error.is<CliError::ExitCode>();
}

ErrorOutcome error_outcome(const CliError& error, bool debug) {
  // `ExitCode` goes first because `is_silent` holds for it too, and the report it may carry would
  // otherwise be dropped.
  if (auto* e = error.get_if<CliError::ExitCode>()) return ErrorOutcome{e->report, exit_status(error)};
  return ErrorOutcome{is_silent(error) ? std::string() : render_error_report(error, debug),
                      exit_status(error)};
}

}  // namespace qm::cli
