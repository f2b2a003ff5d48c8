#!/usr/bin/env bash
# The long reliability runs and their record. The runs go against the real service on the
# emulated module (root needed: the service's store overlay); the ordinary suite runs short
# variants of each. Every run leaves a summary in docs/reliability-results/ (or the directory
# QFM_RESULTS_DIR names), and docs/reliability.md is made from those summaries.
#
#   bash scripts/reliability.sh soak [VERIFICATIONS [SEED]]   10000 verifications with random faults
#   bash scripts/reliability.sh crash [ROUNDS [SEED]]         200 kills during store changes
#   bash scripts/reliability.sh model [STEPS [SEED]]          20000 steps of the model-based random test
#   bash scripts/reliability.sh faults                        every fault kind at every phase
#   bash scripts/reliability.sh fuzz [SECONDS [TARGET...]]    every fuzz target, 900 s each
#   bash scripts/reliability.sh tsan                          the ThreadSanitizer suite
#   bash scripts/reliability.sh report [RUN...]               the runs named (all six by default), then render
#   bash scripts/reliability.sh render                        docs/reliability.md from the runs recorded
#   bash scripts/reliability.sh import soak|crash|model LOG   record a run from its output, then render
#
# Builds into build/, or into the (plain) build directory QFM_BUILD_DIR names.
set -euo pipefail
cd "$(dirname "$0")/.."
results=${QFM_RESULTS_DIR:-$PWD/docs/reliability-results}
build=${QFM_BUILD_DIR:-build}
runs=(faults soak crash model fuzz tsan)

record() { python3 scripts/reliability_report.py --results "$results" "$@"; }
render() { record render; }

built() {
  bash scripts/setup.sh
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "$1" >/dev/null
}

# Runs a command, showing its output, and records the run from that output; fails as the command did.
run_recorded() {
  local run=$1 log status=0 started=$SECONDS
  shift
  log=$(mktemp)
  "$@" 2>&1 | tee "$log" || status=$?
  record summarise "$run" "$log" --set seconds=$((SECONDS - started)) || status=1
  rm -f "$log"
  return "$status"
}

run_soak() { built qfm_soak && run_recorded soak "$build/bin/qfm_soak" "${1:-10000}" ${2:+"$2"}; }
run_crash() { built qfm_crash_rounds && run_recorded crash "$build/bin/qfm_crash_rounds" "${1:-200}" ${2:+"$2"}; }
run_model() { built qfm_service_model && run_recorded model "$build/bin/qfm_service_model" "${1:-20000}" ${2:+"$2"}; }
run_tsan() { run_recorded tsan bash scripts/tsan-suite.sh; }
run_fuzz() { QFM_RESULTS_DIR=$results bash scripts/fuzz-campaign.sh "${1:-900}" "${@:2}"; }

run_faults() {
  built qfm_service_fault_tests || return
  local json status=0 started=$SECONDS
  json=$(mktemp)
  "$build/bin/qfm_service_fault_tests" --gtest_output=json:"$json" || status=$?
  record summarise faults "$json" --set seconds=$((SECONDS - started)) || status=1
  rm -f "$json"
  return "$status"
}

# A run made elsewhere: its log was created when the run began and last written when it ended.
import_log() {
  local run=$1 log=$2 born changed
  born=$(stat -c %W "$log")
  changed=$(stat -c %Y "$log")
  local times=(--set "ended=$(date -u -d "@$changed" +%Y-%m-%dT%H:%M:%SZ)")
  [ "$born" -gt 0 ] && times+=(--set "seconds=$((changed - born))")
  record summarise "$run" "$log" "${times[@]}"
}

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
  soak | crash | model | faults | fuzz | tsan) "run_$command" "$@" ;;
  report)
    [ $# -gt 0 ] && runs=("$@")
    for run in "${runs[@]}"; do
      case "$run" in soak | crash | model | faults | fuzz | tsan) ;; *) echo "reliability: no run called $run" >&2; exit 2 ;; esac
    done
    failed=()
    for run in "${runs[@]}"; do "run_$run" || failed+=("$run"); done
    render
    if [ ${#failed[@]} -gt 0 ]; then
      echo "reliability: failed: ${failed[*]}" >&2
      exit 1
    fi
    ;;
  render) render ;;
  import)
    case "${1:-}" in soak | crash | model) ;; *) sed -n '2,17p' "$0" >&2; exit 2 ;; esac
    import_log "$1" "${2:?which log?}" && render
    ;;
  *) sed -n '2,17p' "$0" >&2; exit 2 ;;
esac
