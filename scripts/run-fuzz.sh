#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a
# bounded time (default 60 s) from the seed corpus in tests/fuzz/corpus.
#   scripts/run-fuzz.sh [--build-only | --no-build] [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-or-run.sh
seconds=${1:-60}
if [ "$build" -eq 1 ]; then
  scripts/install-deps.sh --with-fuzzing
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j"$(nproc)"
fi
[ "$run" -eq 1 ] || exit 0
for target in fuzz_arguments fuzz_log_line fuzz_request fuzz_config; do
  work="build-fuzz/corpus/$target"
  mkdir -p "$work"
  cp -n tests/fuzz/corpus/$target/* "$work/" 2>/dev/null || true
  echo "== $target ($seconds s)"
  log="build-fuzz/$target.log"
  if ! (cd build-fuzz && "bin/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
          "corpus/$target") >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target found a failure; the input is saved in build-fuzz/ (see $log)"
    exit 1
  fi
  grep -E 'stat::number_of_executed_units' "$log" || true
done
