/*
 * Renames a sandbox by sending the new name in a PATCH request, then reports it in one of two
 * ways. A person at a terminal gets a message with sample commands, while a script gets the bare
 * name on standard output.
 */
#include "cli/commands/sbx/name.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/sandbox_request.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "support/json/json_write.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command name_command() {
  return leaf("name", "Set or update the name of a sandbox", "Name",
              {
                  sandbox_id("Sandbox ID or current name"),
                  required_positional(
                      "new_name",
                      "New name to assign. Rules: start with a lowercase letter, contain only "
                      "lowercase letters, digits, and hyphens, not end with a hyphen, max 63 "
                      "chars. Names that are exactly 21 lowercase alphanumeric characters are "
                      "rejected (ambiguous with sandbox IDs)"),
              });
}

std::expected<NameOptions, std::string> read_name(Matches& matches) {
  Reader r(matches);
  NameOptions v{.sandbox_id = r.required("sandbox_id"), .new_name = r.required("new_name")};
  return r.finish(std::move(v));
}

// The first argument appears once, as the sandbox that was renamed; the second fills the first
// line and every sample command, so those can be copied as they are.
std::string renamed_message(std::string_view sandbox_id, std::string_view new_name) {
  return fmt::format(
      "Sandbox {0} is now named {1}.\n"
      "\n"
      "Since your sandbox has a name, you can access it with commands like:\n"
      "  qm sbx ssh {1}\n"
      "  qm sbx exec {1} -- bash -c \"echo Hello, World!\"\n"
      "  qm sbx cp ./myfile.py {1}:/tmp/myfile.py\n"
      "  qm sbx suspend {1}\n"
      "\n",
      sandbox_id, new_name);
}

Outcome run_name(CliContext& context, const NameOptions& options, const Io& io) {
  // The identifier may be the current name as well as an ID, as the help text says.
  auto request = sandbox_request(context, "PATCH", options.sandbox_id);
  if (!request) return std::unexpected(std::move(request.error()));
  request->json_body(support::compact_json(nlohmann::json{{"name", options.new_name}}));
  // The reply matters only as success or failure: its body is not read, and the output below
  // repeats what the user typed.
  auto response = request->send("failed to update sandbox name");
  if (!response) return std::unexpected(std::move(response.error()));
  // On a terminal nothing goes to standard output. When it is redirected, the name and a newline
  // are all that is written there, so a shell can capture it directly.
  if (io.stdout_terminal) {
    io.note(renamed_message(options.sandbox_id, options.new_name));
    return {};
  }
  return io.print(fmt::format("{}\n", options.new_name));
}

}  // namespace qm::cli::sbx
