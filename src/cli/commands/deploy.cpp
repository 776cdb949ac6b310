/*
 * Hands the words after `deploy` to the deploy program, together with the CLI context's settings
 * as environment pairs, and passes the text it reports on to `io.note`.
 */
#include "cli/commands/deploy.hpp"

#include "cli/app/deploy_run.hpp"
#include "cli/grammar_builders.hpp"
#include "support/env.hpp"

namespace qm::cli {

using namespace grammar;

Command deploy_command() {
  Command c("deploy");
  // Everything from the first word on belongs to `args`, hyphens included: `deploy app.py --name
  // x` yields three words instead of an unknown `--name` flag.
  c.group(ArgGroup{"Deploy", {"args"}})
      .arg(Arg("args")
               .value_name("ARGS")
               .num_args(1, SIZE_MAX)
               .trailing_var_arg()
               .allow_hyphen_values()
               .help("Arguments passed to the deploy Python module (use --build-env KEY=VALUE to "
                     "inject ENV directives into generated Dockerfiles)"));
  return c.about("Deploy applications to Quillmarsh Cloud");
}

std::expected<DeployOptions, std::string> read_deploy(Matches& matches) {
  return DeployOptions{matches.get_many<std::string>("args")};
}

// The choice rests on the process environment alone; the options play no part in it.
std::optional<Guard> required_guard(const DeployOptions&) {
  return app::onprem_enabled(support::process_env("QUILLMARSH_ONPREM")) ? Guard::None
                                                                        : Guard::Project;
}

Outcome run_deploy(CliContext& context, const DeployOptions& options, const Io& io) {
  std::vector<std::pair<std::string, std::string>> env{{"QUILLMARSH_API_URL", context.api_url}};
  // An unset optional setting is left out of the list, not passed as an empty value. An API key
  // and a personal access token are both passed when both are set.
  if (context.api_key) env.emplace_back("QUILLMARSH_API_KEY", *context.api_key);
  if (context.personal_access_token)
    env.emplace_back("QUILLMARSH_PAT", *context.personal_access_token);
  if (context.organization) env.emplace_back("QUILLMARSH_ORGANIZATION_ID", *context.organization);
  if (context.project) env.emplace_back("QUILLMARSH_PROJECT_ID", *context.project);
  env.emplace_back("DOVECRAG_NAMESPACE", context.namespace_);
  if (context.debug) env.emplace_back("QUILLMARSH_DEBUG", "1");
  return app::run_deploy_program(options.args, env, [&](std::string_view text) { io.note(text); });
}

}  // namespace qm::cli
