#!/usr/bin/env bash
# The VM test: builds the project's Debian packages and the guest (both cached), boots
# the guest under qemu with the emulated module plugged into its USB stack as a gadget,
# and passes when every check in the guest passed. Usage:
#   run-test.sh GADGET_PROGRAM RECORDER_LIBRARY DEVICE_TESTS
# where GADGET_PROGRAM is a qfm-gadget, RECORDER_LIBRARY libqfm-usbfs-record.so and
# DEVICE_TESTS the library's protocol_device_test, all built without sanitizers. With QFM_VM_RECORDINGS set to a directory, the recordings
# taken in the guest (the module's device record, the service's usbfs traffic) are kept
# there: QFM_VM_RECORDINGS=tests/recordings renews the suite's. Needs root, the
# packages scripts/setup.sh installs and Debian's archive (for the first guest only).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: run-test.sh GADGET_PROGRAM RECORDER_LIBRARY DEVICE_TESTS" >&2; exit 2; }
# Exit status 77 tells CTest that the test was skipped.
[ "$(id -u)" -eq 0 ] || { echo "run-test: skipped: building the guest needs root" >&2; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
started=$SECONDS
debs=$(bash "$here/build-debs.sh")
echo "run-test: packages in $debs ($((SECONDS - started)) s)"
image=$(bash "$here/build-image.sh" "$debs" "$1" "$2" "$3")
echo "run-test: guest in $image ($((SECONDS - started)) s)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
python3 "$here/vm_test.py" --timeout "${QFM_VM_TIMEOUT:-1200}" --recordings "${QFM_VM_RECORDINGS:-$work}" \
  "$image" "$work" || status=$?
echo "run-test: $((SECONDS - started)) s in all"
exit "$status"
