/*
 * Holds the parsed form of one file-system subcommand: a variant keeps the record of the chosen
 * action, and defaulted equality compares which alternative is held as well as its fields.
 */
#pragma once

// Parsed `qm sbx fs` subcommand.

#include <string>
#include <variant>

namespace qm::cli::sbx {

namespace sbx_fs_cmd {
struct Attach {
  std::string sandbox_id;
  std::string file_system_id;
  std::string path;
  bool json = false;
  bool operator==(const Attach&) const = default;
};
struct Detach {
  std::string sandbox_id;
  std::string path;
  bool json = false;
  bool operator==(const Detach&) const = default;
};
struct Ls {
  std::string sandbox_id;
  bool json = false;
  bool operator==(const Ls&) const = default;
};
}  // namespace sbx_fs_cmd

struct SbxFsCommand {
  using Attach = sbx_fs_cmd::Attach;
  using Detach = sbx_fs_cmd::Detach;
  using Ls = sbx_fs_cmd::Ls;

  // A default-constructed command holds Attach, the first alternative, with empty strings.
  std::variant<Attach, Detach, Ls> value;
  bool operator==(const SbxFsCommand&) const = default;
};

}  // namespace qm::cli::sbx
