#!/bin/bash
# The VM test's checks inside the guest, in order: udev, D-Bus activation of the
# sandboxed unit, enrolment and verification, the bus policy, unplugging during a
# verification, stopping the service, fingerprint login through pam_fprintd and
# qfm01-fprintd, purging qfm01-fprintd. Every check prints "qfm-vm: PASS NAME" or
# "qfm-vm: FAIL NAME: WHY" on the serial console; the last line is "qfm-vm: result PASS"
# or "qfm-vm: result FAIL". The host plays the person at the sensor: this script asks it
# over the qfm.operator port ("press K", "lift", "unplug", "replug") and waits for its
# "done" before going on.
set -u
exec 2>&1
unit=biometric-driver-qfm01.service
bus_name=com.corvalix.finger.qfm01
store=/usr/share/deepin-authentication/modes/VFingerPrint/qfm
work=$(mktemp -d)
failures=0

say() { echo "qfm-vm: $*"; }
pass() { say "PASS $1"; }
fail() { say "FAIL $1: $2"; failures=$((failures + 1)); }
# Retries a command for at most $1 seconds until it succeeds.
await() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -lt "$end" ] || return 1; sleep 0.2; done
}

exec 3<>/dev/virtio-ports/qfm.operator
host() {
  local reply
  echo "$*" >&3
  read -r -t 120 reply <&3 && [ "$reply" = done ]
}

module_dir() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/idVendor" 2>/dev/null)" = 22bc ] && [ "$(cat "$d/idProduct")" = 2009 ] && { echo "$d"; return 0; }
  done
  return 1
}
module_node() {
  local d
  d=$(module_dir) || return 1
  printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$d/busnum")" "$(cat "$d/devnum")"
}
module_disk() {
  local d block
  d=$(module_dir) || return 1
  for block in "$d"/*/host*/target*/*/block/*; do
    [ -e "$block" ] && { echo "/dev/${block##*/}"; return 0; }
  done
  return 1
}
gadget_plugged() { module_disk >/dev/null && udevadm settle; }

# A node only root may open: root-owned 0600, no ACL entry, no uaccess tag for logind.
root_only() {
  [ "$(stat -c '%U:%G %a' "$1")" = "root:root 600" ] &&
    ! getfacl -cp "$1" 2>/dev/null | grep -Eq '^(user|group):[^:]+:' &&
    ! udevadm info -q property -n "$1" | grep -E '^(CURRENT_)?TAGS=' | grep -q uaccess
}

# qfmctl's output lines so far that say the module took a press.
presses_taken() { grep -c 'taken\. Lift your finger$' "$work/enroll"; }
enrolment_progressed() { [ "$(presses_taken)" -ge "$1" ] || grep -q 'Enrolment complete' "$work/enroll"; }

# One verification of alice with finger $1 pressed by the host; returns qfmctl's status.
verify_with() {
  local client status
  traffic_run --timeout 60 verify alice >"$work/verify" 2>&1 &
  client=$!
  host press "$1" || say "host did not press finger $1"
  wait "$client"
  status=$?
  host lift
  return "$status"
}

# The module's device record as this kernel presents it (sysfs, udev, the usbfs node's
# descriptors), for the host to keep: umockdev-record of the node.
send_recording() {
  local node
  node=$(module_node) || return 0
  say "recording begin qfm01-gadget.umockdev"
  umockdev-record "$node" | sed 's/^/qfm-vm: recording: /'
  say "recording end"
}

# The service's usbfs traffic through this kernel, from its activation by the first
# qfmctl command until the end of the second verification, for the host to keep.
. /usr/local/lib/qfm01/traffic-recording.sh
send_traffic() {
  traffic_end >"$work/traffic.usbfs"
  say "recording begin qfm01-gadget.usbfs"
  sed 's/^/qfm-vm: recording: /' "$work/traffic.usbfs"
  say "recording end"
}

# Reports the kernel's USB messages and the result line, and ends the checks.
finish() {
  dmesg | grep -Ei 'usb|gadget|dummy|scsi|sd[a-z]' | sed 's/^/qfm-vm: kernel: /'
  rm -rf "$work"
  if [ "$failures" -eq 0 ]; then
    say "result PASS"
  else
    say "result FAIL ($failures checks failed)"
  fi
  exit 0
}
say "booted, $(cut -d' ' -f1 /proc/uptime) s after the kernel started"

systemctl start qfm-gadget.service
if await 90 gadget_plugged; then
  pass "the gadget enumerates and usb-storage makes its disk $(module_disk)"
else
  fail "gadget" "no 22bc:2009 device with a disk after 90 s"
  journalctl -b -o cat -u qfm-gadget.service | tail -n 20 | sed 's/^/qfm-vm: gadget: /'
fi

node=$(module_node)
disk=$(module_disk)
send_recording
if root_only "$node"; then
  pass "udev: usbfs node $node is root 0600 with no seat ACL"
else
  fail "udev node" "$(stat -c '%U:%G %a' "$node"); $(udevadm info -q property -n "$node" | grep TAGS | xargs)"
fi
if root_only "$disk" && udevadm info -q property -n "$disk" | grep -qx 'UDISKS_IGNORE=1'; then
  pass "udev: disk $disk is root 0600 and hidden from desktop disk tools"
else
  fail "udev disk" "$(udevadm info -q property -n "$disk" | grep UDISKS | xargs)"
fi

# Nobody has enrolled yet: an empty list, from a service that D-Bus had systemd start.
traffic_begin /usr/local/lib/qfm01/libqfm-usbfs-record.so "usbfs traffic of biometric-driver-qfm01 (installed by dpkg, started by D-Bus activation with
its sandboxed unit) through Linux $(uname -r) to qfm-gadget on dummy_hcd: the emulated
module's firmware and sensor as a USB gadget. Recorded in the VM test."
before=$(systemctl is-active "$unit")
traffic_run list alice >"$work/list" 2>&1
status=$?
pid=$(systemctl show -p MainPID --value "$unit")
sandbox=$(grep -E '^(NoNewPrivs|CapEff):' "/proc/$pid/status" 2>/dev/null | xargs)
if [ "$before" != active ] && [ "$status" -eq 0 ] && [ ! -s "$work/list" ] &&
  [ "$(systemctl is-active "$unit")" = active ] && [ "$sandbox" = "CapEff: 0000000000000000 NoNewPrivs: 1" ]; then
  pass "qfmctl list activates $bus_name through systemd; the service runs sandboxed ($sandbox)"
else
  fail "activation" "was $before, qfmctl status $status ($(cat "$work/list")), unit $(systemctl is-active "$unit"), $sandbox"
  journalctl -b -o cat -u "$unit" | tail -n 20 | sed 's/^/qfm-vm: service: /'
fi

# Everything below needs the running service.
[ "$failures" -eq 0 ] || finish

traffic_run --timeout 120 enroll alice thumb >"$work/enroll" 2>&1 &
client=$!
for press in 1 2 3; do
  host press 7 || say "host did not press"
  await 60 enrolment_progressed "$press" || say "press $press was not taken"
  host lift
done
wait "$client"
status=$?
listed=$(traffic_run list alice)
if [ "$status" -eq 0 ] && [ "$listed" = thumb ]; then
  pass "enrolment of finger 7 with three presses played from the host"
else
  fail "enrolment" "qfmctl status $status: $(tr '\n' '|' <"$work/enroll")"
fi
if [ "$(stat -c '%U %a' "$store/alice" 2>/dev/null)" = "root 600" ]; then
  pass "the sealed file is $store/alice, root 0600"
else
  fail "store" "$(ls -l "$store" 2>&1 | tr '\n' '|')"
fi

verify_with 7
status=$?
[ "$status" -eq 0 ] && pass "verification of finger 7 matches" ||
  fail "verification match" "qfmctl status $status: $(tr '\n' '|' <"$work/verify")"
verify_with 8
status=$?
[ "$status" -eq 1 ] && pass "verification of finger 8 does not match" ||
  fail "verification no match" "qfmctl status $status: $(tr '\n' '|' <"$work/verify")"
send_traffic

runuser -u alice -- qfmctl list alice >"$work/denied" 2>&1
status=$?
[ "$status" -eq 4 ] && pass "the bus policy refuses a non-root caller" ||
  fail "policy" "qfmctl as alice: status $status: $(cat "$work/denied")"

gdbus monitor --system --dest "$bus_name" >"$work/signals" 2>&1 &
monitor=$!
qfmctl --timeout 60 verify alice >"$work/verify" 2>&1 &
client=$!
await 30 grep -q 'Place your finger' "$work/verify"
sleep 1  # the service is polling the sensor now
host unplug
unplugged=$(date +%s%N)
wait "$client"
status=$?
say "the verification ended $(( ($(date +%s%N) - unplugged) / 1000000 )) ms after the unplug"
sleep 1
kill "$monitor"
wait "$monitor" 2>/dev/null
if [ "$status" -eq 5 ] && grep -Eq "VerifyStatus \('[^']*', 4," "$work/signals" &&
  [ "$(systemctl is-active "$unit")" = active ]; then
  pass "unplugging during a verification ends it with VerifyStatus 4; the service keeps running"
else
  fail "unplug" "qfmctl status $status, unit $(systemctl is-active "$unit"), signals: $(grep -o 'VerifyStatus.*' "$work/signals" | tr '\n' '|')"
fi
host replug
if await 90 gadget_plugged && verify_with 7; then
  pass "after replugging, finger 7 matches again"
else
  fail "replug" "status $?: $(tr '\n' '|' <"$work/verify")"
  journalctl -b -o cat -u qfm-gadget.service | tail -n 20 | sed 's/^/qfm-vm: gadget: /'
fi

# fprintd's clients and pam_fprintd reach the QFM01 through qfm01-fprintd.
fprint_activation=/usr/share/dbus-1/system-services/net.reactivated.Fprint.service
if grep -qx 'User=qfm01-fprintd' "$fprint_activation" && [ -f "$fprint_activation.distrib" ]; then
  pass "qfm01-fprintd diverted fprintd's activation file"
else
  fail "diversion" "$(cat "$fprint_activation" | xargs); $(dpkg-divert --list | grep -i fprint | xargs)"
fi
# The results fprintd-enroll printed for the presses so far.
fprint_stages() { grep -c 'enroll-stage-passed\|enroll-completed' "$work/fprint-enroll"; }
timeout 300 fprintd-enroll -f right-index-finger alice >"$work/fprint-enroll" 2>&1 &
client=$!
await 60 grep -q 'Enrolling right-index-finger' "$work/fprint-enroll" || say "fprintd-enroll did not start"
# A press the service did not take as new (the finger came back too soon after a lift) is
# made again.
for press in 1 2 3 4 5 6; do
  kill -0 "$client" 2>/dev/null || break
  before=$(fprint_stages)
  host press 7 || say "host did not press"
  await 20 sh -c "[ \$(grep -c 'enroll-stage-passed\|enroll-completed' '$work/fprint-enroll') -gt $before ]" ||
    say "press $press was not taken: $(tr '\n' '|' <"$work/fprint-enroll")"
  host lift
done
wait "$client"
status=$?
if [ "$status" -eq 0 ] && grep -q 'enroll-completed' "$work/fprint-enroll" &&
  [ "$(fprintd-list alice 2>&1 | grep -c right-index-finger)" -ge 1 ]; then
  pass "fprintd-enroll enrols alice's right-index-finger through qfm01-fprintd ($(systemctl is-active qfm01-fprintd.service))"
else
  fail "fprintd-enroll" "status $status: $(tr '\n' '|' <"$work/fprint-enroll")"
  journalctl -b -o cat -u qfm01-fprintd.service | tail -n 20 | sed 's/^/qfm-vm: fprintd: /'
fi
pam-auth-update --enable fprintd
grep -q pam_fprintd /etc/pam.d/common-auth && pass "pam-auth-update --enable fprintd" ||
  fail "pam-auth-update" "$(grep -v '^#' /etc/pam.d/common-auth | xargs)"
# pamtester as alice; pam_fprintd first, then pam_unix, which reads no password here.
login_with() {
  local client status
  runuser -u alice -- pamtester login alice authenticate </dev/null >"$work/pam" 2>&1 &
  client=$!
  await 60 grep -q 'finger' "$work/pam" || say "pam_fprintd did not ask for a finger"
  host press "$1" || say "host did not press finger $1"
  wait "$client"
  status=$?
  host lift
  return "$status"
}
if login_with 7; then
  pass "pamtester as alice: finger 7 logs in through pam_fprintd and polkitd"
else
  fail "pam match" "$(tr '\n' '|' <"$work/pam")"
  journalctl -b -o cat -u qfm01-fprintd.service -u polkit.service | tail -n 20 | sed 's/^/qfm-vm: fprintd: /'
fi
# pam_fprintd asked for the finger and refused it; pam_unix then had no password.
if ! login_with 8 && grep -q 'finger' "$work/pam"; then
  pass "pamtester as alice: finger 8 does not log in"
else
  fail "pam no match" "$(tr '\n' '|' <"$work/pam")"
fi
pam-auth-update --disable fprintd
dpkg --purge qfm01-fprintd >"$work/purge" 2>&1
if grep -qx 'Exec=/usr/libexec/fprintd' "$fprint_activation" && ! dpkg-divert --list | grep -q qfm01-fprintd; then
  pass "purging qfm01-fprintd gives fprintd its activation file back"
else
  fail "purge" "$(cat "$fprint_activation" | xargs); $(tr '\n' '|' <"$work/purge")"
fi

systemctl stop "$unit"
if [ "$(systemctl show -p Result --value "$unit")" = success ] &&
  [ "$(systemctl show -p ExecMainStatus --value "$unit")" = 0 ] && [ "$(systemctl is-active "$unit")" = inactive ]; then
  pass "systemctl stop ends the service cleanly (exit status 0)"
else
  fail "stop" "$(systemctl show -p Result -p ExecMainCode -p ExecMainStatus "$unit" | xargs)"
fi

# The device library's wire tests, each with a module of its own plugged in as a gadget
# through this kernel, against the library the package installed.
systemctl stop qfm-gadget.service
QFM_TEST_GADGETFS=/dev/gadget LD_LIBRARY_PATH=/usr/lib/qfm01/lib /usr/local/lib/qfm01/protocol_device_test \
  --gtest_brief=1 >"$work/wire" 2>&1
status=$?
ran=$(grep -Eo '[0-9]+ tests? from [0-9]+ test suites? ran' "$work/wire")
skipped=$(grep -Eo 'SKIPPED \] [0-9]+ tests?' "$work/wire" | grep -Eo '[0-9]+ tests?')
if [ "$status" -eq 0 ]; then
  pass "the device library's wire tests pass against the gadget: $ran, ${skipped:-0 tests} skipped (usbfs-level only)"
else
  fail "wire tests" "status $status: $ran"
  sed 's/^/qfm-vm: wire: /' "$work/wire"
fi
finish
