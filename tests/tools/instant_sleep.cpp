// Linked only into the test builds of qm and term_demo: with QM_FAKE_SLEEP=1 their waits
// and polls return at once while the clock moves on by the time slept, so end-to-end tests
// of long deadlines take no real seconds.

#include <cstdlib>
#include <memory>
#include <string_view>

#include "support/clock.hpp"

namespace {

const bool installed = [] {
  const char* fake = std::getenv("QM_FAKE_SLEEP");
  if (fake == nullptr || std::string_view(fake) != "1") return false;
  qm::support::install_default_clock(std::make_unique<qm::support::InstantSleepClock>());
  return true;
}();

}  // namespace
