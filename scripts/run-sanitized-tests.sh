#!/usr/bin/env bash
# Builds everything with sanitizers into build-<kind>/ and runs the tests there.
#   scripts/run-sanitized-tests.sh address   # AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/run-sanitized-tests.sh thread    # ThreadSanitizer
# Extra arguments go to ctest (for example -R 'MixedRw|Client').
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
shift || true
scripts/install-deps.sh
cmake -S . -B "build-$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE="$kind" >/dev/null
cmake --build "build-$kind" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp halt_on_error=1"
cd "build-$kind"
# Instrumented code runs several times slower: the two runs that judge
# throughput against fixed rates are left to the plain build.
if [ $# -eq 0 ]; then
  set -- -E 'MixedRwCheck.PassesOnAHealthyServerWithEviction|SuiteRunner.QuickSuiteAndFaultMatrixEndAsExpected'
fi
ctest --output-on-failure -j"$(nproc)" "$@"
