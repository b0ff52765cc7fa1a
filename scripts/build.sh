#!/usr/bin/env bash
# Installs what is missing and builds into build/ (optimised, with line tables):
# everything, or the targets given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Line tables (-g1) are enough for backtraces and profiles and halve the compile time.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build build -j"$(nproc)" "${targets[@]}"
