/*
 * Turns the parsed build arguments and the CLI context into pipeline options, then runs the image
 * build and prints its result. The checks on the arguments and credentials come first, so a
 * failure there returns before any progress is set up or the pipeline starts. Progress and the
 * JSON result take separate ways out through the same Io.
 */
#include "cli/commands/sbx/image/build_command.hpp"

#include "cli/commands/sbx/create.hpp"
#include "cli/http_client.hpp"
#include "cli/json_output.hpp"

namespace qm::cli::sbx::image {

std::expected<ImageBuildOptions, CliError> image_build_options(const CliContext& context,
                                                               const ImageBuildArgs& args) {
  // Checked before anything local or remote is done: a build prepared for a builder that
  // cannot be asked for would be left behind.
  if (auto ok = check_cpus(args.cpus); !ok) return std::unexpected(std::move(ok.error()));
  // An API key wins over a personal access token. personal_token_auth below rests on the same
  // test, so the two must change together: the flag is true exactly when the bearer token is the
  // personal one.
  std::optional<std::string> token =
      context.api_key ? context.api_key : context.personal_access_token;
  if (!token) return std::unexpected(CliError::auth("No authentication configured"));
  return ImageBuildOptions{.disk_mb = args.disk_mb,
                           .builder_disk_mb = args.builder_disk_mb,
                           .cpus = args.cpus,
                           .memory_mb = args.memory,
                           .api_url = context.api_url,
                           .bearer_token = *token,
                           .namespace_ = context.namespace_,
                           .organization_id = context.organization,
                           .project_id = context.project,
                           .registered_name = args.registered_name,
                           .user_agent = cli_user_agent(),
                           .personal_token_auth = !context.api_key.has_value(),
                           .public_ = args.public_,
                           .docker_compat = args.docker_compat};
}

std::expected<void, CliError> image_build(const CliContext& context, const ImageBuildArgs& args,
                                          const Io& io) {
  auto options = image_build_options(context, args);
  if (!options) return std::unexpected(std::move(options.error()));
  BuildProgress progress(io.progress_sink(), io.stderr_terminal);
  // Registry logins (DOCKER_CONFIG, HOME) are found through the run's environment.
  auto reply = run_image_build(*options, args.source, progress, {.env = context.env});
  // The progress is finished before the error goes back, so the caller reports it after the
  // progress has ended.
  if (!reply) {
    progress.finish();
    const SandboxImageError& e = reply.error();
    return std::unexpected(CliError(support::Error(e.text(), e.source())));
  }
  // Starts out as success, which is the result without --json. A printing failure is held here
  // until the progress is finished.
  std::expected<void, CliError> printed;
  if (args.json) {
    printed = print_json(io, *reply);
  }
  progress.finish();
  return printed;
}

}  // namespace qm::cli::sbx::image
