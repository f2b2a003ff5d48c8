#!/usr/bin/env bash
# The recording scripts run as root with paths that a developer's account controls (the
# build tree, the checkout) and names that the guest's console gives. Shows that the
# service preloads root's own copy of the recorder, that an interrupted recording leaves
# no recorder behind, and that recordings are written only under plain names, as new
# files that never write through a link.
#
# usage: recording_safety_test.sh SOURCE_DIR
# Needs root (to give files to another account); exits 77 (skipped) otherwise.
set -euo pipefail
source_dir=$1
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "SKIP: files of another account need root and the user nobody"
  exit 77
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# systemctl stands in for systemd: it notes what it is asked.
mkdir "$dir/bin"
printf '#!/bin/sh\necho "$*" >>"%s/systemctl.log"\n' "$dir" >"$dir/bin/systemctl"
chmod +x "$dir/bin/systemctl"
# The recorder as a developer's build leaves it: in a tree of another account's.
mkdir -p "$dir/build/lib"
echo "recorder" >"$dir/build/lib/libqfm-usbfs-record.so"
chown -R nobody "$dir/build"

# Runs the commands given with the recording functions sourced and their paths under
# $dir, which the commands see as $work.
recording_shell() {
  PATH="$dir/bin:$PATH" bash -c '
    . "$1/vm/guest/traffic-recording.sh"
    work=$2
    traffic_dir=$work/run/qfm-record
    traffic_dropin=$work/run/systemd/system/record.conf
    eval "$3"' recording "$source_dir" "$dir" "$1"
}

# Interrupted while recording: the drop-in and the copy go, and systemd hears of it.
status=0
recording_shell 'traffic_begin "$work/build/lib/libqfm-usbfs-record.so" "a session"
  cp "$traffic_dropin" "$work/dropin-while-recording"
  kill -INT $$; sleep 10' || status=$?
[ "$status" -eq 130 ] || fail "the interrupted recording ended with status $status"
preload=$(sed -n 's/^Environment=LD_PRELOAD=\([^ ]*\) .*$/\1/p' "$dir/dropin-while-recording")
case $preload in
  "$dir/run/qfm-record/"*) ;;
  *) fail "the service preloads $preload, not a copy of root's own" ;;
esac
[ ! -e "$dir/run/systemd/system/record.conf" ] || fail "the drop-in stayed after Ctrl-C"
[ ! -e "$dir/run/qfm-record" ] || fail "the recording directory stayed after Ctrl-C"
[ "$(tail -n 2 "$dir/systemctl.log" | xargs)" = "stop biometric-driver-qfm01.service daemon-reload" ] \
  || fail "systemd was not told after Ctrl-C: $(xargs <"$dir/systemctl.log")"

# A whole recording: root's copy is what the service loads, and the end cleans up.
output=$(recording_shell 'traffic_begin "$work/build/lib/libqfm-usbfs-record.so" "a session"
  ls -ln "$traffic_dir/libqfm-usbfs-record.so"; cat "$traffic_dir/libqfm-usbfs-record.so"
  echo "bulk ep=0x1" >"$traffic_dir/requests"; traffic_end')
grep -q '^-rw-r--r-- 1 0 0 .*libqfm-usbfs-record.so$' <<<"$output" \
  || fail "the copy is not root's alone: $output"
[ "$(sed -n '2,$p' <<<"$output")" = "$(printf 'recorder\n# a session\nbulk ep=0x1')" ] \
  || fail "the recording reads: $output"
[ ! -e "$dir/run/qfm-record" ] && [ ! -e "$dir/run/systemd/system/record.conf" ] \
  || fail "traffic_end left the recorder in place"

# Recordings land in the checkout's folder under plain names only, never through a link.
keep=(python3 "$source_dir/vm/recording_files.py" "$dir/recordings")
mkdir "$dir/recordings" "$dir/elsewhere"
echo precious >"$dir/elsewhere/victim"
ln -s "$dir/elsewhere/victim" "$dir/recordings/planted.usbfs"
echo new >"$dir/recordings/renewed.usbfs"
for name in ../escaped.usbfs .hidden "two words" "a/b" ""; do
  if echo data | "${keep[@]}" "$name" 2>/dev/null; then fail "the name '$name' was taken"; fi
done
[ ! -e "$dir/escaped.usbfs" ] || fail "a recording left its folder"
echo recorded | "${keep[@]}" planted.usbfs || fail "planted.usbfs could not be recorded"
[ "$(cat "$dir/elsewhere/victim")" = precious ] || fail "the recording went through the link"
[ -f "$dir/recordings/planted.usbfs" ] && [ ! -L "$dir/recordings/planted.usbfs" ] \
  || fail "the link was not replaced by the recording"
echo again | "${keep[@]}" renewed.usbfs && [ "$(cat "$dir/recordings/renewed.usbfs")" = again ] \
  || fail "an existing recording was not renewed"
ln -s "$dir/elsewhere" "$dir/linked-folder"
if echo data | python3 "$source_dir/vm/recording_files.py" "$dir/linked-folder" x.usbfs 2>/dev/null; then
  fail "a folder that is a link was written"
fi
[ -z "$(find "$dir/recordings" -name '.*')" ] || fail "partial files stayed: $(ls -A "$dir/recordings")"

# record-module.sh refuses a name that is not plain before it does anything.
status=0
output=$(bash "$source_dir/vm/record-module.sh" ../../escaped 2>&1) || status=$?
[ "$status" -eq 2 ] && grep -q 'not a plain recording name' <<<"$output" \
  || fail "record-module.sh with ../../escaped: status $status: $output"

[ "$failures" -eq 0 ] || exit 1
echo "recordings: root's own recorder, cleaned up on every exit, plain names, no link followed"
