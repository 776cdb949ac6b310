#pragma once

// Parsed `qm sbx image` subcommand. Sizes are in MB except disk_gb; no field has a grammar
// default, so an option that was not given stays absent.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qm::cli::sbx {

namespace sbx_image_cmd {
struct Register {
  std::string image_name;
  std::string snapshot_id;
  std::string dockerfile_path;
  bool public_ = false;  // `public` on the command line and in help
  bool operator==(const Register&) const = default;
};
struct Create {
  std::string dockerfile_path;
  std::optional<std::string> registered_name;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<std::uint64_t> disk_gb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory;
  bool public_ = false;
  bool docker_compat = false;
  bool json = false;
  bool operator==(const Create&) const = default;
};
struct Import {
  std::string image_reference;
  std::optional<std::string> registered_name;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::uint64_t> builder_disk_mb;
  std::optional<double> cpus;
  std::optional<std::int64_t> memory;
  bool public_ = false;
  bool docker_compat = false;
  bool json = false;
  bool operator==(const Import&) const = default;
};
struct Ls {
  bool json = false;
  bool operator==(const Ls&) const = default;
};
struct Describe {
  std::string name_or_id;
  bool operator==(const Describe&) const = default;
};
struct Rm {
  std::string name_or_id;
  bool operator==(const Rm&) const = default;
};
}  // namespace sbx_image_cmd

struct SbxImageCommand {
  using Register = sbx_image_cmd::Register;
  using Create = sbx_image_cmd::Create;
  using Import = sbx_image_cmd::Import;
  using Ls = sbx_image_cmd::Ls;
  using Describe = sbx_image_cmd::Describe;
  using Rm = sbx_image_cmd::Rm;

  std::variant<Register, Create, Import, Ls, Describe, Rm> value;
  bool operator==(const SbxImageCommand&) const = default;
};

}  // namespace qm::cli::sbx
