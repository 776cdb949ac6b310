/*
 * Builds the arguments that create and import both put in their leaves. Their ids are the keys
 * read_image_build_options looks up, and each value parser must fit the type read there, such as a
 * signed 64-bit integer for memory.
 */
#include "cli/commands/sbx/image/image_args.hpp"

#include "cli/grammar_builders.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Arg registered_name(std::string help) {
  return option("registered_name", "registered-name", 'n', std::move(help));
}
Arg mb(std::string id, std::string help) {
  // Copied before the call because id is moved from inside it, and the order in which arguments
  // are evaluated is unspecified.
  std::string long_name = id;
  return std::move(option(std::move(id), std::move(long_name), std::move(help))
                       .value_parser(ValueParser::u64()));
}
Arg build_cpus() {
  return std::move(option("cpus", "cpus", "CPUs for the temporary build sandbox")
                       .value_parser(ValueParser::f64()));
}
Arg build_memory() {
  return std::move(option("memory", "memory", "Memory in MB for the temporary build sandbox")
                       .value_parser(i64_parser()));
}
Arg public_flag() {
  return flag("public", "public", 'p', "Make this sandbox image publicly accessible");
}
Arg docker_compat(std::string what) {
  return flag("docker_compat", "docker_compat",
              "Use Docker/BuildKit max compatibility mode (" + what +
                  " is slower and uses more memory and disk space on builder sandbox)");
}

}  // namespace qm::cli::sbx
