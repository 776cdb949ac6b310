/*
 * Builds, prints and classifies the errors of an image build. A wrapper holds the error it wraps
 * through a shared pointer to const, so copies share one immutable inner error, and the printing
 * methods recurse through that pointer until they reach a plain command line error. In the
 * pipeline hints are added first and the sandbox and build ids last, so BuildFailed is the outer
 * layer.
 */
#include "cli/image_build/error.hpp"

#include <fmt/format.h>

#include "sdk/sandbox_proxy.hpp"
#include "support/overloaded.hpp"

namespace qm::cli::sbx::image {

using support::debug_quote;

SandboxImageError SandboxImageError::build_failed(std::string sandbox_id, std::string build_id,
                                                  SandboxImageError source) {
  return BuildFailed{std::move(sandbox_id), std::move(build_id),
                     std::make_shared<const SandboxImageError>(std::move(source))};
}

SandboxImageError SandboxImageError::with_diagnostics(SandboxImageError source,
                                                      std::string messages) {
  return WithDiagnostics{std::make_shared<const SandboxImageError>(std::move(source)),
                         std::move(messages)};
}

std::string_view SandboxImageError::variant_name() const {
  if (const auto* cli = std::get_if<CliError>(&value)) return cli->variant_name();
  // Relies on BuildFailed being the first alternative of Value; reordering the variant would swap
  // the two names.
  return value.index() == 0 ? "BuildFailed" : "WithDiagnostics";
}

// The inner text comes first at each level. A failure "x" with hint "h", wrapped for sandbox "s"
// and build "b", reads "x", a line break, then "h (builder sandbox: s, build: b)", so the ids
// follow the last hint line.
std::string SandboxImageError::text() const {
  return std::visit(support::overloaded{
                        [](const BuildFailed& v) {
                          return fmt::format("{} (builder sandbox: {}, build: {})",
                                             v.source->text(), v.builder_sandbox_id, v.build_id);
                        },
                        [](const WithDiagnostics& v) {
                          return fmt::format("{}\n{}", v.source->text(), v.messages);
                        },
                        [](const CliError& v) { return v.text(); },
                    },
                    value);
}

std::string SandboxImageError::debug() const {
  return std::visit(support::overloaded{
                        [](const BuildFailed& v) {
                          return fmt::format(
                              "BuildFailed {{ builder_sandbox_id: {}, build_id: {}, source: {} }}",
                              debug_quote(v.builder_sandbox_id), debug_quote(v.build_id),
                              v.source->debug());
                        },
                        [](const WithDiagnostics& v) {
                          return fmt::format("WithDiagnostics {{ source: {}, messages: {} }}",
                                             v.source->debug(), debug_quote(v.messages));
                        },
                        [](const CliError& v) { return v.debug(); },
                    },
                    value);
}

// For a wrapper the next link is the wrapped error itself, not that error's own source, so a walk
// along the chain passes through each layer.
std::shared_ptr<const support::Cause> SandboxImageError::source() const {
  return std::visit(support::overloaded{
                        [](const BuildFailed& v) { return support::as_cause(*v.source); },
                        [](const WithDiagnostics& v) { return support::as_cause(*v.source); },
                        [](const CliError& v) {
                          // A plain message is the whole error: its first link would only
                          // repeat it.
                          if (const auto* o = v.get_if<Other>()) return o->error.source()->source;
                          return v.source();
                        },
                    },
                    value);
}

// Looks only at the outermost error: get_if does not search inside BuildFailed or WithDiagnostics,
// so a passing proxy failure that has been wrapped counts as permanent. Retry decisions have to be
// made before wrapping.
bool is_transient_proxy_error(const SandboxImageError& error) {
  if (const auto* s = error.get_if<SandboxImageError::Sdk>()) {
    return sdk::is_transient_proxy_error(s->error);
  }
  if (const auto* h = error.get_if<SandboxImageError::Http>()) {
    return sdk::is_transient_http_error(h->error);
  }
  return false;
}

}  // namespace qm::cli::sbx::image
