#!/usr/bin/env bash
# Builds and runs every test: the speed-judging tests, the quick
# suite with its fault matrix and the page test in the plain build; every
# other test (unit, client, kill loops, end to end) under AddressSanitizer +
# UBSan; the threaded programs and the kill loops again under ThreadSanitizer;
# then each fuzz target briefly, and last the tests that compare two runs' rates.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "== $* (${SECONDS} s into the run)"; }
# Which build runs which test is a CTest label, declared where each test is
# defined (tests/CMakeLists.txt); --no-tests=error catches an empty selection.
step "plain build"
scripts/install-deps.sh
# Chromium (the page test) and clang (fuzzing) download and unpack beside the
# build, which then finds every package it needs installed.
install_log=install-extras.log
scripts/install-deps.sh --with-browser --with-fuzzing >"$install_log" 2>&1 &
extras=$!
scripts/build.sh plain_tests tarnwick_bench  # the benchmark only has to keep compiling
# The page test skips itself, with a message, where Chromium cannot be installed;
# the fuzz build installs clang again if it is missing, and fails if it cannot.
if ! wait "$extras"; then
  tail -n 20 "$install_log"
  echo "run-tests: Chromium or clang could not be installed; the page test will skip"
fi
step "tests in the plain build"
# The tests labelled alone compare the rates of two runs: they run last, with no build beside them.
(cd build && ctest --output-on-failure --no-tests=error -j"$(nproc)" -L '^plain$')
step "AddressSanitizer + UBSan build"
scripts/run-sanitized-tests.sh address --build-only

# The instrumented tests mostly wait on servers: the ThreadSanitizer and fuzz
# builds use the idle core meanwhile, at the lowest priority so that the tests
# keep theirs.
background_log=build-background.log
step "AddressSanitizer + UBSan tests; ThreadSanitizer and fuzz builds beside them (log: $background_log)"
set -m  # the builds get a process group of their own, to stop them all if the tests fail
nice -n 19 bash -c 'scripts/run-sanitized-tests.sh thread --build-only && scripts/run-fuzz.sh --build-only' \
  >"$background_log" 2>&1 &
builds=$!
set +m
trap 'kill -- -"$builds" 2>/dev/null || true' EXIT
scripts/run-sanitized-tests.sh address --no-build
step "waiting for the ThreadSanitizer and fuzz builds"
if ! wait "$builds"; then
  tail -n 60 "$background_log"
  echo "run-tests: the ThreadSanitizer or fuzz build failed; the whole log is $background_log" >&2
  exit 1
fi
trap - EXIT

step "ThreadSanitizer tests"
scripts/run-sanitized-tests.sh thread --no-build
step "fuzzing"
scripts/run-fuzz.sh --no-build 5
step "tests that compare the rates of two runs, with nothing beside them"
(cd build && ctest --output-on-failure --no-tests=error -L '^alone$')
step "all tests passed"
