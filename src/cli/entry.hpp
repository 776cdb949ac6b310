#pragma once

#include <string_view>

namespace qm::cli {

// Runs one invocation of qm and returns the process exit status.
int entry(int argc, char** argv);

// Shows a fatal reason from support under the program's name: "qm: <reason>" and a newline.
void report_fatal(std::string_view reason);

}  // namespace qm::cli
