#!/usr/bin/env bash
# Records a real QFM01 module on this machine into tests/recordings, for the suite:
#  - its device record, by umockdev-record (sysfs, udev properties, the usbfs node's
#    descriptors): NAME.umockdev, which protocol.recorded_device runs discovery against;
#  - the usbfs traffic of the installed driver service during a session you play at the
#    sensor (enrol a finger, verify it, verify another finger): NAME.usbfs, which
#    client_recorded_sessions replays.
# Usage:
#   record-module.sh [NAME]     (default NAME: qfm01-hardware)
# Needs root, the module plugged in, umockdev, the project's packages installed (the
# service as systemd starts it, and qfmctl) and a build of the recorder
# (build/lib/libqfm-usbfs-record.so, or the file QFM_RECORDER names; the service preloads
# a copy of root's own). The session enrols under the id qfm-recording and deletes that
# id's fingers afterwards. NAME must be plain (letters, digits, '.', '_', '-'); the
# recordings are written as new files that take their names' places in tests/recordings,
# never through a link there (vm/recording_files.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-qfm01-hardware}
recordings=$root/tests/recordings
keep() { python3 "$root/vm/recording_files.py" "$recordings" "$1"; }
python3 "$root/vm/recording_files.py" --check "$name" || exit 2
recorder=$(readlink -f "${QFM_RECORDER:-$root/build/lib/libqfm-usbfs-record.so}")
[ -f "$recorder" ] || { echo "record-module: no recorder at $recorder (build the project first)" >&2; exit 1; }
node=
for device in /sys/bus/usb/devices/*; do
  if [ "$(cat "$device/idVendor" 2>/dev/null)" = 22bc ] && [ "$(cat "$device/idProduct")" = 2009 ]; then
    node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$device/busnum")" "$(cat "$device/devnum")")
  fi
done
[ -n "$node" ] || { echo "record-module: no 22bc:2009 module is plugged in" >&2; exit 1; }
umockdev-record "$node" | keep "$name.umockdev"
echo "recorded $node into tests/recordings/$name.umockdev"

. "$root/vm/guest/traffic-recording.sh"
id=qfm-recording
traffic_begin "$recorder" "usbfs traffic of biometric-driver-qfm01 with a real QFM01 module through Linux $(uname -r),
recorded by vm/record-module.sh."
set +e
traffic_run list "$id"
echo "Enrolment: press the finger to enrol each time you are asked, and lift it."
traffic_run --timeout 120 enroll "$id" thumb
traffic_run list "$id"
echo "Verification: press the finger you enrolled."
traffic_run --timeout 60 verify "$id"
echo "Verification: press another finger."
traffic_run --timeout 60 verify "$id"
set -e
traffic_end | keep "$name.usbfs"
qfmctl delete-all "$id" || true
echo "recorded the session into tests/recordings/$name.usbfs; check its '# session:' lines"
