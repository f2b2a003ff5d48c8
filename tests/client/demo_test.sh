#!/usr/bin/env bash
# Runs the README's demo on the programs of this build and checks that a newcomer watching
# it sees the service's signals: the stored enrolment, the match and the no-match.
set -euo pipefail
demo=$1 bin=$2
output=$(QFM_BIN_DIR=$bin timeout 300 bash "$demo" 2>&1) || { echo "$output"; echo "the demo failed" >&2; exit 1; }
echo "$output"
expected=(
  "  signal EnrollStatus ('alice', 0, '')"
  "  signal VerifyStatus ('alice', 0, '')"
  "  signal VerifyStatus ('alice', 1, '')"
)
# The expected lines, in this order, among the demo's output.
rest=$output
for line in "${expected[@]}"; do
  case "$rest" in
    *"$line"*) rest=${rest#*"$line"} ;;
    *) echo "the demo did not show, in order: $line" >&2; exit 1 ;;
  esac
done
