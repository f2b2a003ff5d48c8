#!/usr/bin/env bash
# Builds everything twice, plainly and with AddressSanitizer + UndefinedBehaviorSanitizer,
# and runs the whole suite against each build; then runs the service's and the tool
# worker's tests in a ThreadSanitizer build of what they need, and fuzzes each parser
# briefly in a clang build of its own. Every part always runs; the command fails at the end
# if any build, suite or fuzz run failed, naming which.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" &&
    cmake --build "$dir" -j "$jobs" &&
    (cd "$dir" && ctest --output-on-failure --timeout 900)
}

failed=()
run_suite build || failed+=(build)
run_suite build-asan -DQFM_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug || failed+=(build-asan)
bash scripts/tsan-suite.sh || failed+=(build-tsan)
# Ten seconds a target: about two minutes in all.
bash scripts/fuzz-campaign.sh 10 || failed+=(fuzz)
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed in ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: the three builds and the fuzz run passed"
