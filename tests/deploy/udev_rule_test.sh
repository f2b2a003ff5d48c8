#!/usr/bin/env bash
# Runs the shipped udev rule through udevadm's rule processing on emulated devices (a
# umockdev sysfs holding the module and its disk, and another vendor's module), after a
# desktop rule that grants everything: the module's nodes end root-only without a seat
# ACL, its disk is hidden from udisks, and other devices are left alone.
#
# usage: udev_rule_test.sh RULE_FILE
# Needs root (the rules directory is replaced in a private mount namespace), udevadm and
# umockdev-run; exits 77 (skipped) otherwise.
set -euo pipefail

rule=$1
if [ "$(id -u)" -ne 0 ] || ! command -v udevadm >/dev/null || ! command -v umockdev-run >/dev/null \
  || ! command -v unshare >/dev/null || [ ! -d /etc/udev/rules.d ]; then
  echo "SKIP: needs root, udevadm with /etc/udev/rules.d, umockdev-run and unshare"
  exit 77
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/rules"
cp "$rule" "$dir/rules/"
# What a desktop might add for any USB device or disk.
echo 'SUBSYSTEM=="usb|block", TAG+="uaccess", MODE="0666", GROUP="plugdev"' >"$dir/rules/70-desktop-grant.rules"

usb=/sys/devices/pci0000:00/0000:00:14.0/usb1
device() { # sysfs name, bus number, product
  cat <<EOF2
P: /devices/pci0000:00/0000:00:14.0/usb1/$1
N: bus/usb/001/00$2
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
E: DEVNAME=/dev/bus/usb/001/00$2
A: idVendor=22bc
A: idProduct=$3
A: dev=189:$2

P: /devices/pci0000:00/0000:00:14.0/usb1/$1/$1:1.0/host$2/target$2:0:0/$2:0:0:0/block/sd$2
N: sd$2
E: SUBSYSTEM=block
E: DEVTYPE=disk
E: DEVNAME=/dev/sd$2
A: dev=8:$2

EOF2
}
{ device 1-1 2 2009; device 1-2 3 2010; } >"$dir/devices.umockdev"

# udevadm's account of the rules applied to one device: what each rule set, then the
# device's properties.
processed() {
  unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" /etc/udev/rules.d && shift && exec umockdev-run -d "$@"' \
    sh "$dir/rules" "$dir/devices.umockdev" -- udevadm test --action=add "$1" 2>&1
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The value a key ends with, and the rule file that set it last.
last_assignment() { grep -E ": [^ ]+:[0-9]+ $2 " <<<"$1" | tail -n1 || true; }

for node in "$usb/1-1" "$usb/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sd2"; do
  out=$(processed "$node")
  for key in "MODE 0600" "OWNER 0" "GROUP 0"; do
    last=$(last_assignment "$out" "${key%% *}")
    [[ $last == *"71-qfm01.rules:"*" $key" ]] || fail "${node##*/}: last ${key%% *} is '$last', not $key from the rule"
  done
  current_tags=$(grep '^CURRENT_TAGS=' <<<"$out" || true)
  [[ $current_tags != *:uaccess:* ]] || fail "${node##*/} keeps the uaccess tag: $current_tags"
done
out=$(processed "$usb/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sd2")
grep -qx 'UDISKS_IGNORE=1' <<<"$out" || fail "the module's disk is not hidden from udisks"

for node in "$usb/1-2" "$usb/1-2/1-2:1.0/host3/target3:0:0/3:0:0:0/block/sd3"; do
  out=$(processed "$node")
  ! grep -q '71-qfm01.rules:[0-9]' <<<"$out" || fail "the rule touches another product: ${node##*/}"
  ! grep -qx 'UDISKS_IGNORE=1' <<<"$out" || fail "another product's disk is hidden: ${node##*/}"
done

[ "$failures" -eq 0 ] || exit 1
echo "udev rule: module nodes root-only without seat ACL, its disk hidden, other devices untouched"
