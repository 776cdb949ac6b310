/*
 * Turns paths into message text, which is lossy and so never a path to open.
 */
#include "cli/fastclone/common.hpp"

#include "support/text/utf8.hpp"

namespace qm::cli::fastclone {

std::string show(const fs::path& path) {
  return support::utf8_lossy(path.native());
}

}  // namespace qm::cli::fastclone
