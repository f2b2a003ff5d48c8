#!/usr/bin/env bash
# The usbfs recorder runs preloaded into the service as root, in a directory the person
# recording chooses: it records only into a file it creates itself, never into one that
# exists, nor through a link planted under the recording's name.
#
# usage: usbfs_recorder_test.sh RECORDER_LIBRARY
set -euo pipefail
recorder=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# One usbfs request (USBDEVFS_RESET on /dev/null, which the kernel refuses with ENOTTY).
reset_recorded_into() {
  QFM_USBFS_RECORD=$1 LD_PRELOAD=$recorder python3 -c \
    'import fcntl, os; fd = os.open("/dev/null", os.O_RDONLY)
try: fcntl.ioctl(fd, 0x5514)
except OSError: pass' 2>"$dir/stderr"
}

reset_recorded_into "$dir/new"
[ "$(cat "$dir/new")" = "reset result=-1 errno=25" ] || fail "a new recording holds: $(cat "$dir/new")"
[ "$(stat -c %a "$dir/new")" = 600 ] || fail "a new recording is $(stat -c %a "$dir/new"), not 600"

echo precious >"$dir/existing"
reset_recorded_into "$dir/existing"
[ "$(cat "$dir/existing")" = precious ] || fail "an existing file was written: $(cat "$dir/existing")"
grep -q 'cannot record' "$dir/stderr" || fail "no word of the refused recording: $(cat "$dir/stderr")"

ln -s "$dir/victim" "$dir/link"
reset_recorded_into "$dir/link"
[ ! -e "$dir/victim" ] || fail "the link was followed: $(cat "$dir/victim")"
echo precious >"$dir/victim"
reset_recorded_into "$dir/link"
[ "$(cat "$dir/victim")" = precious ] || fail "the link's target was written: $(cat "$dir/victim")"

[ "$failures" -eq 0 ] || exit 1
echo "the recorder writes only a file of its own making"
