#include "cli/commands/sbx/copy.hpp"

#include "cli/grammar_builders.hpp"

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

Outcome run_copy(CliContext& , const CopyOptions& , const Io& ) {
  return std::unexpected(not_built("sbx copy"));
}

}  // namespace qm::cli::sbx
