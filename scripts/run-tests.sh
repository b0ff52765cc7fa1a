#!/usr/bin/env bash
# Builds and runs every test: the speed-judging tests, the quick
# suite with its fault matrix and the page test in the plain build; every
# other test (unit, client, kill loops, end to end) under AddressSanitizer +
# UBSan; the threaded programs and the kill loops again under ThreadSanitizer;
# then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-selection.sh
step() { echo "== $* (${SECONDS} s into the run)"; }
step "plain build"
scripts/build.sh "${plain_only_targets[@]}"
# The page test skips itself, with a message, where Chromium cannot be installed.
scripts/install-deps.sh --with-browser || echo "run-tests: Chromium could not be installed; the page test will skip"
step "tests in the plain build"
(cd build && ctest --output-on-failure -j"$(nproc)" -R "$plain_only_tests")
step "AddressSanitizer + UBSan build and tests"
scripts/run-sanitized-tests.sh address
step "ThreadSanitizer build and tests"
scripts/run-sanitized-tests.sh thread
step "fuzzing"
scripts/run-fuzz.sh 5
step "all tests passed"
