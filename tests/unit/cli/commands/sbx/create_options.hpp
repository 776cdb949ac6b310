#pragma once

// One `qm sbx create` record that sets an option of every kind, with the command line that
// gives it: the grammar test reads the line into it, the handler test sends it.

#include "cli/commands/sbx/create.hpp"

namespace qm::test {

inline constexpr const char* kEveryCreateOptionLine =
    "sbx create web --cpus 2 --memory 2048 --disk 3 --gpus 1 --timeout 600 --entrypoint python "
    "--entrypoint app.py --expose 8080 --no-internet --network-allow 10.0.0.0/8 --filesystem "
    "fs-1:/mnt/a:b";

inline cli::sbx::CreateOptions every_create_option() {
  return {
      .name = "web",
      .spec = {.cpus = 2.0,
               .memory = 2048,
               .ports = {8080},
               .no_internet = true,
               .network_allow = {"10.0.0.0/8"}},
      .gpus = 1,
      .disk_gb = 3,
      .timeout = 600,
      .entrypoint = {"python", "app.py"},
      .file_systems = {"fs-1:/mnt/a:b"},
  };
}

}  // namespace qm::test
