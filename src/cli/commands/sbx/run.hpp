#pragma once

// `qm sbx run`: creates a sandbox, runs one command in it and streams its output.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace qm::cli::sbx {

struct RunOptions {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> image;
  double cpus = 1.0;
  std::int64_t memory = 1024;  // MB
  std::optional<std::uint64_t> disk_mb;
  std::optional<double> timeout;
  std::optional<std::string> workdir;
  std::vector<std::string> env;
  std::optional<std::string> user;
  bool keep = false;
  std::vector<std::uint16_t> ports;
  bool allow_unauthenticated_access = false;
  bool no_internet = false;
  std::vector<std::string> network_allow;
  std::vector<std::string> network_deny;
  bool operator==(const RunOptions&) const = default;
};

Command run_command();
[[nodiscard]] std::expected<RunOptions, std::string> read_run(Matches& matches);
[[nodiscard]] Outcome run_run(CliContext& context, const RunOptions& options, const Io& io);

}  // namespace qm::cli::sbx
