#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, in build-fuzz/) and runs each fuzz target, or the
# targets named, for SECONDS, one after another on one core, starting from its seeds and
# regression inputs. Reports executions and findings per target; fails when any target found
# something, which is kept in build-fuzz/findings/<target>/ until the next run of that target
# (move it to fuzz/regressions/<target>/ under a name that says what it shows). What a run learns stays in
# build-fuzz/fuzz-work/<target>/corpus for the next run. scripts/test.sh runs it briefly;
# a campaign runs it longer:
#   bash scripts/fuzz-campaign.sh 900
#   bash scripts/fuzz-campaign.sh 60 seal ini_engine
# With QFM_RESULTS_DIR set, each target's run leaves a summary there (key=value lines) for
# scripts/reliability.sh report; the brief runs of the suite leave none.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz-campaign.sh SECONDS [TARGET...]}
shift
bash scripts/setup.sh
root=$PWD
build=$root/build-fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DQFM_BUILD_FUZZERS=ON -DQFM_SANITIZE=address,undefined \
  -DQFM_BUILD_EMULATOR=OFF -DQFM_BUILD_TOOL=OFF -DQFM_BUILD_CLIENT=OFF -DQFM_BUILD_TESTS=OFF >/dev/null
nice -n 10 cmake --build "$build" -j 2 --target qfm_fuzzers >/dev/null

# The store targets rewrite files with fsync: a memory file system keeps that cheap.
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

failed=()
total=0
for target in "${targets[@]}"; do
  work=$build/fuzz-work/$target
  findings=$build/findings/$target
  rm -rf "$findings"
  mkdir -p "$work/corpus" "$findings"
  inputs=("$root/fuzz/corpus/$target")
  [ -d "$root/fuzz/regressions/$target" ] && inputs+=("$root/fuzz/regressions/$target")
  status=0
  started=$SECONDS
  # The library logs into its working directory: the target's work directory.
  (cd "$work" && nice -n 10 "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" corpus "${inputs[@]}") >"$work/log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  total=$((total + ${execs:-0}))
  echo "fuzz: $target: ${execs:-0} executions in ${seconds} s, $found findings (log: $work/log)"
  if [ -n "${QFM_RESULTS_DIR:-}" ]; then
    mkdir -p "$QFM_RESULTS_DIR"
    printf 'run=fuzz\ntarget=%s\nexecutions=%s\nseconds=%s\nfindings=%s\nended=%s\n' \
      "$target" "${execs:-0}" "$((SECONDS - started))" "$found" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
      >"$QFM_RESULTS_DIR/fuzz-$target-$(date -u +%Y%m%dT%H%M%SZ).txt"
  fi
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then failed+=("$target"); fi
done
echo "fuzz: $total executions over ${#targets[@]} targets"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; see build-fuzz/findings/" >&2
  exit 1
fi
