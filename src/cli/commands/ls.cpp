/*
 * Fetches the applications of the context's namespace and shows them as rendered text. The grammar
 * accepts an inner "ls", which read_ls records but run_ls does not look at. run_ls goes from
 * client to URL, request, status check, JSON body and rendering, and stops at the first failure.
 */
#include "cli/commands/ls.hpp"

#include <fmt/format.h>

#include "cli/app/applications.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/table.hpp"

namespace qm::cli {

using namespace grammar;

Command applications_args_command(Command command) {
  command.group(ArgGroup{"ApplicationsArgs", {}});
  command.subcommand(Command("ls").about("List all applications"));
  return command;
}

std::optional<Guard> required_guard(const LsOptions&) {
  return Guard::Project;
}

Command ls_command() {
  // The later about call gives the outer command its own description; the inner one keeps "List
  // all applications".
  return applications_args_command(Command("ls")).about("List applications");
}

std::expected<LsOptions, std::string> read_ls(Matches& matches) {
  LsOptions options;
  // The name pointer is null when no subcommand was typed, so that is tested before the
  // comparison.
  if (matches.subcommand_name() != nullptr && *matches.subcommand_name() == "ls") {
    matches.remove_subcommand();
    options.command = ApplicationsCommand::Ls;
  }
  return options;
}

Outcome run_ls(CliContext& context, const LsOptions&, const Io& io) {
  auto client = api_client(context);
  if (!client) return std::unexpected(client.error());
  auto url = namespace_url(context.api_url, context.namespace_, "applications");
  if (!url) return std::unexpected(std::move(url.error()));
  // Set up before the request is sent; its limit is read only after the body has been.
  const ReplyMeter meter(*client);
  auto response = send_request(*client, PendingRequest("GET", std::move(*url)));
  if (!response) return std::unexpected(CliError(response.error()));
  // Only 200 to 299 goes on to the body; a 304 or a 404 becomes an error that carries the status.
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(CliError::other(
        fmt::format("Failed to fetch applications: HTTP {}", status_text(response->status()))));
  }
  auto body = read_json_body(*response);
  if (!body) return std::unexpected(body.error());
  auto text = app::render_applications(*body, context.cloud_url, context.organization,
                                       context.project, meter.limit());
  if (!text) return std::unexpected(std::move(text.error()));
  return io.show(*text);
}

}  // namespace qm::cli
