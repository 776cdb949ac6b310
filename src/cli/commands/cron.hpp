#pragma once

// `qm cron` (also `qm app cron`): the group of create, ls and rm, the cron schedules of an
// application, and what they share.

#include "cli/command.hpp"
#include "support/args.hpp"

namespace qm::cli {

// The group `cron`, with create, ls and rm; its caller sets nothing more. Each record picks
// the project guard itself (`required_guard`), so no group guard applies.
Command cron_command();
[[nodiscard]] ReadResult read_cron(Matches& matches);

// The APPLICATION argument of every cron command.
support::args::Arg cron_application_arg();

}  // namespace qm::cli
