/*
 * Asks the server to copy a running sandbox and prints what came of it. The handler checks the
 * argument, sends one POST with the count in the query and the optional wait in a header, then
 * hands the status, decoded reply and body text together to copy_outcome, which settles success or
 * failure.
 */
#include "cli/commands/sbx/copy.hpp"

#include <fmt/format.h>

#include "cli/commands/sbx/shared/copy_summary.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/values.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command copy_command() {
  return leaf(
      "copy", "Copy a running sandbox using the server live-copy API", "Copy",
      {
          sandbox_id("Source sandbox ID or name"),
          std::move(option("times", "times", 'n', "Number of running sandbox copies to create")
                        .value_parser(ValueParser::non_zero_u64())
                        .default_value("1")),
          std::move(option("timeout", "timeout",
                           "Max seconds to wait for copied sandboxes to become ready")
                        .value_parser(ValueParser::f64())),
      });
}

std::expected<CopyOptions, std::string> read_copy(Matches& matches) {
  Reader r(matches);
  CopyOptions v{
      .sandbox_id = r.required("sandbox_id"),
      .times = r.required<std::uint64_t>("times"),
      .timeout = r.optional<double>("timeout"),
  };
  return r.finish(std::move(v));
}

Outcome run_copy(CliContext& context, const CopyOptions& options, const Io& io) {
  // A value in the identifier:/path form yields an identifier and is refused; a plain ID or name
  // has none and passes.
  if (parse_sandbox_path(options.sandbox_id).identifier)
    return std::unexpected(CliError::usage(
        "Copying a running sandbox expects a sandbox ID or name, not a sandbox file path."));
  if (options.times == 1)
    io.note(fmt::format("Copying sandbox {}...\n", options.sandbox_id));
  else
    io.note(
        fmt::format("Copying sandbox {} into {} copies...\n", options.sandbox_id, options.times));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto path = sandbox_path(options.sandbox_id, "copy");
  if (!path) return std::unexpected(std::move(path.error()));
  auto url = sandbox_control_url(context, *path);
  if (!url) return std::unexpected(std::move(url.error()));
  // With times 3 the URL ends in ?times=3; the count is sent even when it is 1.
  PendingRequest request("POST", fmt::format("{}?times={}", *url, options.times));
  if (options.timeout) {
    // The conversion can fail, which is reported as a usage error before the copy request is sent.
    // Without the option the header is left out.
    auto ms = copy_timeout_ms(*options.timeout);
    if (!ms) return std::unexpected(CliError::usage(std::move(ms.error())));
    request.header("X-Quillmarsh-Request-Timeout-Ms", std::to_string(*ms));
  }
  // The status is not judged here, because copy_outcome needs it together with the body.
  auto response = send_request(*client, std::move(request));
  if (!response) return std::unexpected(CliError(std::move(response.error())));
  auto bytes = response->bytes();
  if (!bytes) return std::unexpected(CliError(std::move(bytes.error())));
  // Text for copy_outcome; the decoder gets the raw bytes instead, so replacing invalid UTF-8 does
  // not alter what it reads.
  auto body = support::utf8_lossy(*bytes);
  auto outcome =
      copy_outcome(options.sandbox_id, response->status(), status_text(response->status()),
                   sdk::decode_copy_sandbox_response(*bytes), body, io.stdout_terminal);
  if (!outcome) return std::unexpected(CliError::other(std::move(outcome.error())));
  return io.show(*outcome);
}

}  // namespace qm::cli::sbx
