#pragma once

namespace qm::cli {

// Runs one invocation of qm and returns the process exit status.
int entry(int argc, char** argv);

}  // namespace qm::cli
