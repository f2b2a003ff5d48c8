#!/usr/bin/env bash
# Records a real QFM01 module's device record on this machine with umockdev-record
# (sysfs, udev properties, the usbfs node's descriptors) into tests/recordings, where
# the suite's protocol.recorded_device test picks it up. Usage:
#   record-module.sh [NAME]     (default NAME: qfm01-hardware; the file is NAME.umockdev)
# Needs the module plugged in, umockdev installed, and read access to its node (root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-qfm01-hardware}
for device in /sys/bus/usb/devices/*; do
  if [ "$(cat "$device/idVendor" 2>/dev/null)" = 22bc ] && [ "$(cat "$device/idProduct")" = 2009 ]; then
    node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$device/busnum")" "$(cat "$device/devnum")")
    umockdev-record "$node" >"$root/tests/recordings/$name.umockdev"
    echo "recorded $node into tests/recordings/$name.umockdev"
    exit 0
  fi
done
echo "record-module: no 22bc:2009 module is plugged in" >&2
exit 1
