/*
 * Passes a final reason to the installed reporter, then ends the process. The reporter is held in
 * an atomic pointer that is never null, so report() calls it unchecked.
 */
#include "support/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::support {

namespace {

void bare_reporter(std::string_view reason) {
  std::string line(reason);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<FatalReporter> g_reporter{&bare_reporter};

void report(std::string_view reason) {
  g_reporter.load()(reason);
}

}  // namespace

void set_fatal_reporter(FatalReporter reporter) {
  // Null brings back the bare reporter.
  g_reporter.store(reporter != nullptr ? reporter : &bare_reporter);
}

void fatal_abort(std::string_view reason) {
  report(reason);
  std::abort();
}

void fatal_exit(std::string_view reason, int status) {
  report(reason);
  // Skips atexit handlers and static destructors.
  std::_Exit(status);
}

}  // namespace qm::support
