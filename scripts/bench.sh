#!/usr/bin/env bash
# Measures the stack beside fprintd in one run: the in-process parts with Google
# Benchmark (seal and open, library exchanges, the floor of the module's ioctls), then
# our service on the emulated module and fprintd on libfprint's virtual device, both on
# one private system bus, measured alternately by the same D-Bus client, then
# qfm01-fprintd beside the service it stands on, on a second bus. Prints the results
# table; bench/README.md says how to read it.
# Needs root (the store overlay needs a mount namespace, fprintd wants the name of a
# system service). Builds into build/, or the directory QFM_BUILD_DIR names. Settings:
# BENCH_ROUNDS, BENCH_CALLS, BENCH_VERIFICATIONS, BENCH_WAIT_SECONDS, BENCH_CAPTURE_MS,
# BENCH_OUT (the table's file, default $build/bench/RESULTS.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "bench: run as root" >&2; exit 1; }
  exec sudo --preserve-env=QFM_BUILD_DIR,BENCH_ROUNDS,BENCH_CALLS,BENCH_VERIFICATIONS,BENCH_WAIT_SECONDS,BENCH_CAPTURE_MS,BENCH_OUT "$0" "$@"
fi
cd "$root"
bash scripts/setup.sh python3-dbus python3-gi fprintd libfprint-2-2
build=$(mkdir -p "${QFM_BUILD_DIR:-build}" && cd "${QFM_BUILD_DIR:-build}" && pwd)
cmake -S . -B "$build" >/dev/null
nice -n 10 cmake --build "$build" -j 2 --target QFM_Interface qfm-emulator qfm-emuctl biometric-driver-qfm01 \
  qfm_bench_seal qfm_bench_store qfm_bench_library qfm_bench_launcher_capture qfm_bench_qt_floor qfm01-fprintd >/dev/null
bin=$build/bin
# Debian's own interpreter, which has the D-Bus bindings setup.sh installed.
python=/usr/bin/python3
out=${BENCH_OUT:-$build/bench/RESULTS.md}
mkdir -p "$build/bench" "$(dirname "$out")"

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  [ "$status" -eq 0 ] || tail -n 20 "$work"/*.log >&2 || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# Polls until a command succeeds, for at most 30 seconds.
await() {
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "bench: gave up waiting for: $*" >&2
  cat "$work"/*.log >&2
  exit 1
}

# Our service on the emulated module, on the bus in DBUS_SYSTEM_BUS_ADDRESS, in a private
# mount namespace whose /usr/share is an overlay with its upper directory in $1 (the
# module's control socket there too); its output in $work/$2.log. Usage: start_service DIR NAME
start_service() {
  mkdir -p "$1/upper" "$1/overlay-work" "$1/run"
  (cd "$1/run" && exec unshare --mount --propagation private -- sh -c \
    'mount -t overlay qfm-store -o lowerdir=/usr/share,upperdir="$1",workdir="$2" /usr/share && shift 2 && exec "$@"' \
    qfm-store "$1/upper" "$1/overlay-work" \
    "$bin/qfm-emulator" --capture-ms "${BENCH_CAPTURE_MS:-10}" --control "$1/control" -- \
    "$bin/biometric-driver-qfm01") >"$work/$2.log" 2>&1 &
  pids=($! "${pids[@]}")
  await busctl --system status com.corvalix.finger.qfm01
  await "$bin/qfm-emuctl" "$1/control" state
}

load_before=$(uptime)
echo "== in-process benchmarks" >&2
for part in seal store; do
  "$bin/qfm_bench_$part" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$build/bench/$part.json" --benchmark_out_format=json >&2
done
umockdev-wrapper "$bin/qfm_bench_library" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/bench/library.json" --benchmark_out_format=json >&2
"$bin/qfm-emulator" --capture-ms "${BENCH_CAPTURE_MS:-10}" -- "$bin/qfm_bench_launcher_capture" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/bench/launcher.json" --benchmark_out_format=json >&2

echo "== services" >&2
dbus-daemon --config-file="$root/bench/system-bus.conf" --address="unix:path=$work/bus" --nofork \
  >"$work/bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
await busctl --system list

"$python" "$root/bench/polkit_standin.py" >"$work/polkit.log" 2>&1 &
pids+=($!)
await busctl --system status org.freedesktop.PolicyKit1

mkdir -p "$work/fprint-state"
FP_VIRTUAL_DEVICE="$work/fprint-device" STATE_DIRECTORY="$work/fprint-state" \
  /usr/libexec/fprintd --no-timeout >"$work/fprintd.log" 2>&1 &
pids+=($!)
await busctl --system status net.reactivated.Fprint

"$bin/qfm_bench_qt_floor" >"$work/qt-floor.log" 2>&1 &
pids+=($!)
await busctl --system status com.corvalix.bench.QtFloor

start_service "$work" service

"$python" "$root/bench/dbus_bench.py" --control "$work/control" \
  --store "$work/upper/deepin-authentication/modes/VFingerPrint/qfm" \
  --fprintd-socket "$work/fprint-device" \
  --rounds "${BENCH_ROUNDS:-5}" --calls "${BENCH_CALLS:-200}" \
  --verifications "${BENCH_VERIFICATIONS:-1000}" --wait-seconds "${BENCH_WAIT_SECONDS:-10}" \
  --launcher-floor "$bin/qfm-emulator --capture-ms ${BENCH_CAPTURE_MS:-10} -- $bin/qfm_bench_launcher_capture" \
  --json "$build/bench/dbus.json"

echo "== qfm01-fprintd" >&2
# fprintd owns net.reactivated.Fprint on the first bus: the front end gets a bus of its
# own, with a driver service and an emulated module of its own. It runs as "sys", which
# stands for its system user in the shipped policies; the bus lets every user connect.
front=$work/front-end
mkdir -p "$front"
chmod 0755 "$work" "$front"
for policy in com.corvalix.finger.qfm01 net.reactivated.Fprint; do
  sed 's/user="qfm01-fprintd"/user="sys"/' "$root/deploy/dbus/$policy.conf" >"$front/$policy.conf"
done
sed -e '/<include/d' -e 's|<policy context="default">|<policy context="default"><allow user="*"/>|' \
  -e "s|</busconfig>|<include>$front/com.corvalix.finger.qfm01.conf</include><include>$front/net.reactivated.Fprint.conf</include></busconfig>|" \
  "$root/bench/system-bus.conf" >"$front/bus.conf"
dbus-daemon --config-file="$front/bus.conf" --address="unix:path=$front/bus" --nofork >"$work/front-bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$front/bus
await busctl --system list
start_service "$front" front-service
setpriv --reuid=sys --regid=sys --clear-groups "$bin/qfm01-fprintd" >"$work/front-end.log" 2>&1 &
pids=($! "${pids[@]}")
await busctl --system status net.reactivated.Fprint
"$python" "$root/bench/front_end_bench.py" --control "$front/control" \
  --rounds "${BENCH_ROUNDS:-5}" --calls "${BENCH_CALLS:-200}" \
  --verifications "$(( ${BENCH_VERIFICATIONS:-1000} / 10 ))" --json "$build/bench/front_end.json"
load_after=$(uptime)

"$python" "$root/bench/results_table.py" --dbus "$build/bench/dbus.json" --seal "$build/bench/seal.json" \
  --library "$build/bench/library.json" --store "$build/bench/store.json" \
  --launcher "$build/bench/launcher.json" --front-end "$build/bench/front_end.json" --capture-ms "${BENCH_CAPTURE_MS:-10}" \
  --load-before "$load_before" --load-after "$load_after" >"$out"
cat "$out"
