#!/usr/bin/env bash
# Builds with sanitizers into build-<kind>/ and runs the tests there.
#   scripts/run-sanitized-tests.sh address   # AddressSanitizer + UBSan: the tests labelled sanitizers or thread
#   scripts/run-sanitized-tests.sh thread    # ThreadSanitizer: the tests labelled thread
# Extra arguments go to ctest in place of the label (for example -R 'MixedRw|KillLoop').
# After the kind, --build-only stops before the tests and --no-build runs them on the last build.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
shift || true
. scripts/build-or-run.sh
case "$kind" in
  address) target=sanitizer_tests; selection=(-L '^(sanitizers|thread)$') ;;
  thread) target=threaded_tests; selection=(-L '^thread$') ;;
  *) echo "run-sanitized-tests: address or thread, got '$kind'" >&2; exit 2 ;;
esac
[ $# -gt 0 ] && selection=("$@")
if [ "$build" -eq 1 ]; then
  scripts/install-deps.sh
  cmake -S . -B "build-$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE="$kind" >/dev/null
  cmake --build "build-$kind" --target "$target" -j"$(nproc)"
fi
[ "$run" -eq 1 ] || exit 0
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp halt_on_error=1"
cd "build-$kind"
echo "== tests under the $kind sanitizer"
ctest --output-on-failure --no-tests=error -j"$(nproc)" "${selection[@]}"
