#include "cli/entry.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/defaults.hpp"

namespace qm::cli {

int entry(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("qm %s\n", std::string(kVersion).c_str());
    return 0;
  }
  std::fprintf(stderr, "Usage: qm [OPTIONS] [COMMAND]\n");
  return 2;
}

}  // namespace qm::cli
