#!/usr/bin/env bash
# Builds everything and runs the suite: against reference servers it starts
# itself, or with --target NAME against another target (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exec build/bin/tarnwick_suite "$@"
