#include "cli/commands/deploy.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli {

using namespace grammar;

Command deploy_command() {
  Command c("deploy");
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

Outcome run_deploy(CliContext& , const DeployOptions& , const Io& ) {
  return std::unexpected(not_built("deploy"));
}

}  // namespace qm::cli
