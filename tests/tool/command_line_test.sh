#!/usr/bin/env bash
# The tool runs as root through pkexec, which passes further arguments on. Qt's own
# options must not reach the application: asked to load a platform plugin that does
# not exist, from a folder a user could fill, the tool refuses to start instead.
#
# usage: command_line_test.sh QFM01_PROGRAM
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for arguments in "-platform qfm-no-such-platform" "-platformpluginpath $dir -platform qfm-no-such-platform" \
  "--platform=qfm-no-such-platform" "-reverse"; do
  status=0
  # shellcheck disable=SC2086 # the words are the options under test
  output=$(timeout 60 "$tool" $arguments 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "qfm01 $arguments exited $status, not 2: $output"
  grep -q 'takes no command-line options' <<<"$output" || fail "qfm01 $arguments said: $output"
  if grep -qi 'platform plugin' <<<"$output"; then
    fail "qfm01 $arguments honoured the option: $output"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "qfm01 refuses Qt's options"
