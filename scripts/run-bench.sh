#!/usr/bin/env bash
# Builds everything and runs the benchmarks; prints a table, writes results/bench-<time>.json.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exec build/bin/tarnwick_bench results "$@"
