#pragma once

// Options that `qm sbx image create` and `qm sbx image import` share.

#include <string>

#include "support/args.hpp"

namespace qm::cli::sbx {

support::args::Arg registered_name(std::string help);
// A size in MB under the option named like its id.
support::args::Arg mb(std::string id, std::string help);
support::args::Arg build_cpus();
support::args::Arg build_memory();
support::args::Arg public_flag();
// `what`: "build" or "import".
support::args::Arg docker_compat(std::string what);

}  // namespace qm::cli::sbx
