#!/usr/bin/env bash
# The long reliability runs against the real service on the emulated module; the
# ordinary suite runs short variants of each. Needs root (the service's store overlay).
#
#   bash scripts/reliability.sh soak [VERIFICATIONS [SEED]]   10000 verifications with random faults
#   bash scripts/reliability.sh crash [ROUNDS [SEED]]         200 kills during store changes
#   bash scripts/reliability.sh faults                        every fault kind at every phase
#
# Builds into build/, or into the (plain) build directory QFM_BUILD_DIR names.
set -euo pipefail
cd "$(dirname "$0")/.."
run=${1:-}
[ $# -gt 0 ] && shift
build=${QFM_BUILD_DIR:-build}
case "$run" in
  soak) target=qfm_soak; command=(soak "${1:-10000}" ${2:+"$2"}) ;;
  crash) target=qfm_crash_rounds; command=(crash_rounds "${1:-200}" ${2:+"$2"}) ;;
  faults) target=qfm_service_fault_tests; command=(service_fault_tests) ;;
  *) sed -n '2,9p' "$0" >&2; exit 2 ;;
esac
bash scripts/setup.sh
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "$target" >/dev/null
exec "$build/bin/qfm_${command[0]}" "${command[@]:1}"
