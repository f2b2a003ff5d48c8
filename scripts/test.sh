#!/usr/bin/env bash
# Builds everything twice, plainly and with AddressSanitizer + UndefinedBehaviorSanitizer,
# and runs the whole suite against each build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 900)
}

run_suite build
run_suite build-asan -DQFM_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
