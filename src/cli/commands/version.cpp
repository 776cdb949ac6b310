#include "cli/commands/version.hpp"

#include "cli/defaults.hpp"

namespace qm::cli {

Command version_command() {
  return Command("version").about("Print the CLI version");
}

std::expected<VersionOptions, std::string> read_version(Matches&) {
  return VersionOptions{};
}

Outcome run_version(CliContext&, const VersionOptions&, const Io& io) {
  // Like the built-in --version, this does not fail on a closed standard output.
  (void)io.out.write("qm " + std::string(kVersion) + "\n");
  return {};
}

}  // namespace qm::cli
