/*
 * Checks the tab-separated process table, where a value of the wrong type leaves its cell blank
 * and keeps the row.
 */
#include "cli/commands/sbx/shared/process_table.hpp"

#include <gtest/gtest.h>

namespace qm::cli::sbx {
namespace {

using nlohmann::json;

TEST(SbxProcessTable, Rows) {
  json list = json::parse(R"([
      {"pid": 42, "status": "running", "command": "node", "args": ["server.js", 8080]},
      {"pid": 42.0, "status": "running", "managed": null, "args": ["x"]},
      {"pid": "7", "managed": {}},
      {"pid": -3, "managed": {"name": "web", "restart_count": 2, "health_status": "healthy"}},
      {"pid": 9223372036854775808, "managed": {"restart_count": -1}},
      "not an object"])");
  std::vector<json> processes(list.begin(), list.end());
  // 42.0, "7" and 9223372036854775808, one above the signed 64-bit maximum, give no PID. An empty
  // managed object still means "yes", null means "no", and the non-string argument 8080 is
  // skipped.
  EXPECT_EQ(process_table_text(processes),
            "PID\tStatus\tManaged\tName\tRestarts\tHealth\tCommand\n"
            "42\trunning\tno\t\t\t\tnode server.js\n"
            "\trunning\tno\t\t\t\tx\n"
            "\t\tyes\t\t\t\t\n"
            "-3\t\tyes\tweb\t2\thealthy\t\n"
            "\t\tyes\t\t\t\t\n"
            "\t\tno\t\t\t\t\n");
}

}  // namespace
}  // namespace qm::cli::sbx
