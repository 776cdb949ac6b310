#!/usr/bin/env bash
# Start-up: `qm --version` beside `curl --version`, RUNS paired runs (default 300): the cost
# of loading the program and its libraries before any work.
#
#   bench/startup.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"
"${measure[@]}" --runs "${RUNS:-300}" --gnu-time "qm=$QM_BIN --version" "curl=curl --version"
