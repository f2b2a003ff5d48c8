#!/usr/bin/env bash
# The driver service on a private system bus with the emulated QFM01 module, driven by
# qfmctl as a person would: enrol a finger with three presses, verify it with the same
# and with another finger, rename and delete it. Every signal the service sends is
# printed as it arrives. The finger store lives in a temporary directory (an overlay
# over /usr/share in a private mount namespace), never in this machine's /usr/share.
# Needs root for that namespace. Builds into build/, or into the directory QFM_BUILD_DIR names;
# with QFM_BIN_DIR set, runs the programs already built there instead (the suite does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "demo: run as root (the store overlay needs a mount namespace)" >&2; exit 1; }
  exec sudo "$0" "$@"
fi
cd "$root"
if [ -n "${QFM_BIN_DIR:-}" ]; then
  bin=$(cd "$QFM_BIN_DIR" && pwd)
else
  bash scripts/setup.sh
  build=${QFM_BUILD_DIR:-build}
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target QFM_Interface qfm-emulator qfm-emuctl biometric-driver-qfm01 qfmctl >/dev/null
  bin=$(cd "$build" && pwd)/bin
fi
name=com.corvalix.finger.qfm01
path=/com/corvalix/finger/qfm01
work=$(mktemp -d)
pids=()
cleanup() {
  # The service first (the launcher forwards the signal), then the watchers and the bus.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

bus_pid=
dbus-daemon --config-file="$root/tests/system-bus.conf" --address="unix:path=$work/bus" \
  --nofork --print-address=1 >"$work/bus.address" 2>/dev/null &
bus_pid=$!
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus

mkdir -p "$work/upper" "$work/overlay-work" "$work/run"
(cd "$work/run" && exec unshare --mount --propagation private -- sh -c \
  'mount -t overlay qfm-store -o lowerdir=/usr/share,upperdir="$1",workdir="$2" /usr/share && shift 2 && exec "$@"' \
  qfm-store "$work/upper" "$work/overlay-work" \
  "$bin/qfm-emulator" --control "$work/control" -- "$bin/biometric-driver-qfm01") >"$work/service.log" 2>&1 &
pids=($! "$bus_pid")

emu() { "$bin/qfm-emuctl" "$work/control" "$@" >/dev/null; }
# Polls until a command succeeds, for at most 30 seconds.
await() {
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "demo: gave up waiting for: $*" >&2
  cat "$work/service.log" >&2
  exit 1
}
commands() { "$bin/qfm-emuctl" "$work/control" state | sed -n 's/.* commands=\([0-9]*\).*/\1/p'; }
at_least() { [ "$(commands)" -ge "$1" ]; }
# The worker counts a press only after three captures in a row found no finger.
after_empty_captures() { await at_least $(( $(commands) + 4 )); }
signals_so_far() { wc -l <"$work/signals"; }
# True when a signal line matching the pattern arrived after the first $1 lines.
seen_after() { tail -n +"$(( $1 + 1 ))" "$work/signals" | grep -Eq "$2"; }

await busctl --system status "$name"
await emu state
echo "The service owns $name; the emulated module is plugged in."

: >"$work/signals"  # exists before its reader starts, whichever process runs first
stdbuf -oL gdbus monitor --system --dest "$name" --object-path "$path" >>"$work/signals" 2>/dev/null &
pids=("${pids[0]}" $! "$bus_pid")
tail -n +1 -f "$work/signals" | sed -u -n "s|^$path: $name\.|  signal |p" &
pids=("${pids[0]}" "${pids[1]}" $! "$bus_pid")
await grep -q . "$work/signals"

qfmctl() { echo "$ qfmctl $(printf '%q ' "$@")"; "$bin/qfmctl" "$@"; }
# Plays the person at the sensor: waits until the service polls an empty sensor, then
# presses finger $1 until the service has taken the press, and lifts it.
press_and_lift() {
  after_empty_captures
  local mark
  mark=$(signals_so_far)
  echo "  [person] puts finger $1 on the sensor"
  emu press "$1"
  await seen_after "$mark" "(EnrollStatus \('alice', 2, '\{\"progress\":99\}'\)|VerifyStatus \('alice', [01],)"
  echo "  [person] lifts the finger"
  emu lift
}

echo
echo "== Enrolment: user alice, finger 'thumb', three presses with a lift between them"
qfmctl enroll alice thumb &
client=$!
for press in 1 2 3; do press_and_lift 7; done
wait "$client"
qfmctl list alice
store=$work/upper/deepin-authentication/modes/VFingerPrint/qfm/alice
echo "  the store file (sealed template shortened): $(cut -c1-50 "$store" | tr '\n' ' ')..."

for finger in 7 8; do
  echo
  echo "== Verification: alice's fingers against a press of finger $finger"
  qfmctl verify alice &
  client=$!
  press_and_lift "$finger"
  status=0
  wait "$client" || status=$?
  echo "  qfmctl exit status $status ($([ "$status" -eq 0 ] && echo match || echo no match))"
done

echo
echo "== Rename and delete"
qfmctl rename alice thumb 'right thumb'
qfmctl list alice
qfmctl delete alice 'right thumb'
qfmctl list alice
echo
echo "Done: EnrollStatus code 0 stored the finger; VerifyStatus code 0 is a match, code 1 no match."
