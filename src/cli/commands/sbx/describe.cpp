#include "cli/commands/sbx/describe.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command describe_command() {
  Command cmd = leaf("describe", "Show detailed information for a sandbox", "Describe", {sandbox_id()});
  cmd.alias("info");
  return cmd;
}

std::expected<DescribeOptions, std::string> read_describe(Matches& matches) {
  Reader r(matches);
  DescribeOptions v{
      .sandbox_id = r.required("sandbox_id"),
  };
  return r.finish(std::move(v));
}

Outcome run_describe(CliContext& , const DescribeOptions& , const Io& ) {
  return std::unexpected(not_built("sbx describe"));
}

}  // namespace qm::cli::sbx
