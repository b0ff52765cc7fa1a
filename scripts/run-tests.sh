#!/usr/bin/env bash
# Builds everything and runs every test (unit, client against refserver, end
# to end, the quick suite with its fault matrix), then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
# The page test skips itself, with a message, where Chromium cannot be installed.
scripts/install-deps.sh --with-browser || echo "run-tests: Chromium could not be installed; the page test will skip"
(cd build && ctest --output-on-failure -j"$(nproc)" "$@")
scripts/run-fuzz.sh 5
