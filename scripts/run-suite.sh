#!/usr/bin/env bash
# Builds the runner with what it runs and runs the suite: against reference servers it starts
# itself, or with --target NAME against another target (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's progress goes to standard error, so that what the runner prints (--list's tables, the
# verdicts) is all that standard output holds.
scripts/build.sh tarnwick_suite >&2  # the runner brings the servers, programs and client libraries it runs
exec build/bin/tarnwick_suite "$@"
