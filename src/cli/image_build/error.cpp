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
  static constexpr std::string_view names[] = {
      "BuildFailed", "WithDiagnostics", "Usage", "Auth", "Http", "Io", "Json", "Sdk", "Other"};
  return names[value.index()];
}

std::string SandboxImageError::text() const {
  return std::visit(
      support::overloaded{
          [](const BuildFailed& v) {
            return fmt::format("{} (builder sandbox: {}, build: {})", v.source->text(),
                               v.builder_sandbox_id, v.build_id);
          },
          [](const WithDiagnostics& v) {
            return fmt::format("{}\n{}", v.source->text(), v.messages);
          },
          [](const Usage& v) { return v.message; },
          [](const Auth& v) { return v.message; },
          [](const Http& v) { return fmt::format("HTTP request failed: {}", v.error.text()); },
          [](const Io& v) { return fmt::format("IO error: {}", v.error.text()); },
          [](const Json& v) { return v.error.text(); },
          [](const Sdk& v) { return v.error.text(); },
          [](const Other& v) { return v.message; },
      },
      value);
}

std::string SandboxImageError::debug() const {
  return std::visit(
      support::overloaded{
          [](const BuildFailed& v) {
            return fmt::format("BuildFailed {{ builder_sandbox_id: {}, build_id: {}, source: {} }}",
                               debug_quote(v.builder_sandbox_id), debug_quote(v.build_id),
                               v.source->debug());
          },
          [](const WithDiagnostics& v) {
            return fmt::format("WithDiagnostics {{ source: {}, messages: {} }}", v.source->debug(),
                               debug_quote(v.messages));
          },
          [](const Usage& v) { return fmt::format("Usage({})", debug_quote(v.message)); },
          [](const Auth& v) { return fmt::format("Auth({})", debug_quote(v.message)); },
          [](const Http& v) { return fmt::format("Http({})", v.error.debug()); },
          [](const Io& v) { return fmt::format("Io({})", v.error.debug()); },
          [](const Json& v) { return fmt::format("Json({})", v.error.debug()); },
          [](const Sdk& v) { return fmt::format("Sdk({})", v.error.debug()); },
          [](const Other& v) { return fmt::format("Other({})", debug_quote(v.message)); },
      },
      value);
}

std::shared_ptr<const support::Cause> SandboxImageError::source() const {
  return std::visit(support::overloaded{
                        [](const BuildFailed& v) { return support::as_cause(*v.source); },
                        [](const WithDiagnostics& v) { return support::as_cause(*v.source); },
                        [](const Http& v) { return support::as_cause(v.error); },
                        [](const Io& v) { return support::as_cause(v.error); },
                        [](const Json& v) { return support::as_cause(v.error); },
                        [](const Sdk& v) { return support::as_cause(v.error); },
                        [](const auto&) { return std::shared_ptr<const support::Cause>(); },
                    },
                    value);
}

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
