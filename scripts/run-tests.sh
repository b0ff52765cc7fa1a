#!/usr/bin/env bash
# Builds everything and runs every test (unit, client against refserver, end
# to end, the quick suite with its fault matrix), then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" "$@")
scripts/run-fuzz.sh 5
