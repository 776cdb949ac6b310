#pragma once

// What support does when the system under it fails in a way no caller can recover from (no
// entropy, no message digest, no ICU): it hands the reason to the program, which knows its
// own name and adds it, and then ends the process.

#include <string_view>

namespace qm::support {

// Shows one reason ("message digest failed"), without a newline; the program's own.
using FatalReporter = void (*)(std::string_view reason);

// Installs the reporter; without one the bare reason goes to standard error.
void set_fatal_reporter(FatalReporter reporter);

// Reports the reason, then aborts (a fault the program cannot go on after).
[[noreturn]] void fatal_abort(std::string_view reason);

// Reports the reason, then exits at once with `status` (a broken installation).
[[noreturn]] void fatal_exit(std::string_view reason, int status);

}  // namespace qm::support
