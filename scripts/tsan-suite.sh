#!/usr/bin/env bash
# Builds what the service's tests and the tool worker's test need with ThreadSanitizer (in
# build-tsan/, or the directory QFM_TSAN_BUILD_DIR names) and runs those tests: every thread
# of the service, the emulated module and the tool's worker under the race detector.
# scripts/test.sh runs it; scripts/reliability.sh tsan records its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QFM_TSAN_BUILD_DIR:-build-tsan}
tests='^(service_session|service_descriptors|service_lifecycle|service_faults|tool_mythread)$'

cmake -S . -B "$build" -DQFM_SANITIZE=thread -DQFM_BUILD_BENCH=OFF -DQFM_BUILD_CLIENT=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target qfm_service_session_tests qfm_service_lifecycle_tests \
  qfm_service_fault_tests test_tool_mythread
cd "$build" && ctest --output-on-failure --timeout 900 -R "$tests"
