#!/usr/bin/env bash
# Builds and runs every test: the speed-judging tests, the quick
# suite with its fault matrix and the page test in the plain build; every
# other test (unit, client, kill loops, end to end) under AddressSanitizer +
# UBSan; the threaded programs and the kill loops again under ThreadSanitizer;
# each fuzz target briefly beside those, and last the tests that compare two runs' rates.
# The instrumented builds are made beside the plain tests, at idle priority.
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
# Work that judges no time runs beside the tests at idle priority: it takes
# only what the tests leave of the processors, and the tests, which judge
# rates, keep theirs. Each such job gets a process group of its own, stopped
# if the command ends before it.
idle=(chrt --idle 0 ionice -c 3)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
start_beside() {  # start_beside LOG COMMAND...; the job's pid in $beside
  local log=$1
  shift
  set -m
  "${idle[@]}" "$@" >"$log" 2>&1 &
  beside=$!
  set +m
  trap 'kill -- -"$beside" 2>/dev/null || true' EXIT
}
failed() {  # failed LOG WHAT
  tail -n 60 "$1"
  echo "run-tests: $2 failed; the whole log is $1" >&2
  exit 1
}

# The instrumented builds, beside the plain tests: the AddressSanitizer build
# first, for its tests next; the ThreadSanitizer and fuzz builds go on beside those.
background_log=build-background.log
address_built=build-address/build-status  # the AddressSanitizer build's exit status, once it ends
rm -f "$address_built"
step "tests in the plain build; the instrumented builds beside them at idle priority (log: $background_log)"
start_beside "$background_log" bash -c "scripts/run-sanitized-tests.sh address --build-only; status=\$?;
  echo \$status >$address_built; [ \$status -eq 0 ] && scripts/run-sanitized-tests.sh thread --build-only &&
  scripts/run-fuzz.sh --build-only"
builds=$beside
# The tests labelled alone compare the rates of two runs, or judge what timing decides: they run last,
# with no build beside them.
(cd build && ctest --output-on-failure --no-tests=error -j"$(nproc)" -L '^plain$')
step "waiting for the AddressSanitizer + UBSan build"
while [ ! -s "$address_built" ] && kill -0 "$builds" 2>/dev/null; do sleep 1; done
[ "$(cat "$address_built" 2>/dev/null)" = 0 ] || failed "$background_log" "the AddressSanitizer + UBSan build"
step "AddressSanitizer + UBSan tests; the ThreadSanitizer and fuzz builds go on beside them"
scripts/run-sanitized-tests.sh address --no-build
step "waiting for the ThreadSanitizer and fuzz builds"
wait "$builds" || failed "$background_log" "the ThreadSanitizer or fuzz build"

fuzz_log=fuzz.log
step "ThreadSanitizer tests; each fuzz target for 5 s beside them (log: $fuzz_log)"
start_beside "$fuzz_log" scripts/run-fuzz.sh --no-build 5
scripts/run-sanitized-tests.sh thread --no-build
step "waiting for the fuzzing"
wait "$beside" || failed "$fuzz_log" "fuzzing"
trap - EXIT
grep -E '^== |number_of_executed_units' "$fuzz_log"
step "tests that compare the rates of two runs or judge what timing decides, with nothing beside them"
(cd build && ctest --output-on-failure --no-tests=error -L '^alone$')
step "all tests passed"
