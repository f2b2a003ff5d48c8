#!/usr/bin/env bash
# Loads the shipped D-Bus policy into a private system-like bus that starts the real
# service through D-Bus activation, and shows that only root can start it, that root is
# served while any other user is refused every method, property, SendMessage and
# introspection, and cannot own the name. Only root receives the service's signals.
#
# usage: bus_policy_test.sh BUS_CONFIG SERVICE_PROGRAM SIGNAL_LISTENER [QFMCTL_PROGRAM]
# Needs root (to act as another user and to give the service a private /usr/share);
# exits 77 (skipped) otherwise.
set -euo pipefail

config=$1 service=$2 listener=$3 qfmctl=${4:-}
name=com.corvalix.finger.qfm01
object=/com/corvalix/finger/qfm01

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "SKIP: acting as another user needs root, setpriv and the user nobody"
  exit 77
fi

dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
# The socket must be reachable by the other user.
chmod 0755 "$dir"
mkdir "$dir/upper" "$dir/work"

# The service is started on demand, as on a system, by this bus: in its own mount
# namespace with a private overlay on /usr/share, where it writes its store. Each start
# is noted.
mkdir "$dir/services"
cat >"$dir/bus.conf" <<CONF
<busconfig>
  <include>$(readlink -f "$config")</include>
  <servicedir>$dir/services</servicedir>
</busconfig>
CONF
cat >"$dir/services/$name.service" <<UNIT
[D-BUS Service]
Name=$name
Exec=/bin/sh $dir/start-service
UNIT
cat >"$dir/start-service" <<'START'
dir=${0%/*}
echo $$ >>"$dir/activations"
export DBUS_SYSTEM_BUS_ADDRESS="$(head -n1 "$dir/address")"
exec unshare --mount --propagation private -- sh -c \
  'mount -t overlay qfm-store -o "lowerdir=/usr/share,upperdir=$1,workdir=$2" /usr/share && shift 2 && exec "$@"' \
  qfm-store "$dir/upper" "$dir/work" "$(cat "$dir/service-program")" >"$dir/service.log" 2>&1
START
echo "$service" >"$dir/service-program"

dbus-daemon --config-file="$dir/bus.conf" --address="unix:path=$dir/bus" --nofork --print-address=1 \
  >"$dir/address" 2>"$dir/daemon.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/address" ] && break; sleep 0.1; done
export DBUS_SYSTEM_BUS_ADDRESS
DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$dir/address")
[ -n "$DBUS_SYSTEM_BUS_ADDRESS" ] || { cat "$dir/daemon.log"; echo "FAIL: no private bus"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
as_other_user() { setpriv --reuid=nobody --regid="$(id -gn nobody)" --clear-groups "$@"; }
send=(dbus-send --system --print-reply --reply-timeout=20000)
to_bus=("${send[@]}" --dest=org.freedesktop.DBus /org/freedesktop/DBus)
to_service=("${send[@]}" --dest="$name" "$object")
get_name=("${to_service[@]}" org.freedesktop.DBus.Properties.Get "string:$name" string:Name)

expect_denied() {
  local what=$1; shift
  local output
  if output=$(as_other_user "$@" 2>&1); then
    fail "another user was served: $what"
  elif ! grep -q 'org.freedesktop.DBus.Error.AccessDenied' <<<"$output"; then
    fail "another user got no AccessDenied for $what: $output"
  fi
}
expect_served() {
  local what=$1 wanted=$2; shift 2
  local output
  if ! output=$("$@" 2>&1); then
    fail "root was not served: $what: $output"
  elif ! grep -q -- "$wanted" <<<"$output"; then
    fail "root got no '$wanted' for $what: $output"
  fi
}

# Ownership is refused by policy alone: the name is still free here.
expect_denied "owning $name" "${to_bus[@]}" org.freedesktop.DBus.RequestName "string:$name" uint32:0

# Any message to the name would start the service as root: another user's is refused
# before that happens, introspection included.
expect_denied "starting the service by Introspect" "${to_service[@]}" org.freedesktop.DBus.Introspectable.Introspect
expect_denied "starting the service by Peer.Ping" "${to_service[@]}" org.freedesktop.DBus.Peer.Ping
expect_denied "starting the service by ListFingers" "${to_service[@]}" "$name.ListFingers" string:policy-user
[ ! -e "$dir/activations" ] || fail "another user's message started the service"

owned() { "${to_bus[@]}" org.freedesktop.DBus.GetNameOwner "string:$name" >/dev/null 2>&1; }
# Root's first call starts it.
expect_served "a method" 'array' "${to_service[@]}" "$name.ListFingers" string:policy-user
owned || { cat "$dir/daemon.log" "$dir/service.log"; echo "FAIL: root's call did not start the service"; exit 1; }
[ "$(wc -l <"$dir/activations")" -eq 1 ] || fail "the service was started $(wc -l <"$dir/activations") times"
service_pid=$(head -n1 "$dir/activations")
pids+=("$service_pid")
expect_served "a property" 'vdevice' "${get_name[@]}"
# Type 5 is routed to no signal: the call changes nothing.
expect_served "SendMessage" 'method return' "${to_service[@]}" "$name.SendMessage" int32:5 int32:0 string:

expect_denied "ListFingers" "${to_service[@]}" "$name.ListFingers" string:policy-user
expect_denied "DeleteAllFingers" "${to_service[@]}" "$name.DeleteAllFingers" string:policy-user
expect_denied "Claim" "${to_service[@]}" "$name.Claim" string:policy-user boolean:true
expect_denied "StopVerify" "${to_service[@]}" "$name.StopVerify"
expect_denied "SendMessage" "${to_service[@]}" "$name.SendMessage" int32:1 int32:0 string:
expect_denied "Properties.Get" "${get_name[@]}"
expect_denied "Properties.GetAll" "${to_service[@]}" org.freedesktop.DBus.Properties.GetAll "string:$name"
expect_denied "Peer.Ping" "${to_service[@]}" org.freedesktop.DBus.Peer.Ping

expect_denied "Introspect" "${to_service[@]}" org.freedesktop.DBus.Introspectable.Introspect
expect_served "Introspect" "interface name=\"$name\"" "${to_service[@]}" org.freedesktop.DBus.Introspectable.Introspect

# The client tells the refused user what happened, with its own exit status.
if [ -n "$qfmctl" ]; then
  status=0
  output=$(as_other_user "$qfmctl" list policy-user 2>&1) || status=$?
  [ "$status" -eq 4 ] || fail "qfmctl as another user exited $status, not 4: $output"
  grep -q 'access denied' <<<"$output" || fail "qfmctl as another user said: $output"
fi

# The service's signals carry user ids and outcomes. Root and another user subscribe to
# them with a plain match rule, as any program may.
appears() {
  local file=$1 text=$2
  for _ in $(seq 300); do grep -qx -- "$text" "$file" && return 0; sleep 0.1; done
  return 1
}
listen=("$listener" "$name" "$name")
"${listen[@]}" >"$dir/root-signals" 2>&1 &
pids+=($!)
as_other_user "${listen[@]}" >"$dir/other-signals" 2>&1 &
pids+=($!)
appears "$dir/root-signals" listening || fail "root cannot subscribe: $(cat "$dir/root-signals")"
appears "$dir/other-signals" listening || fail "another user cannot subscribe: $(cat "$dir/other-signals")"

# Type 1 emits VerifyStatus.
expect_served "SendMessage" 'method return' "${to_service[@]}" "$name.SendMessage" int32:1 int32:7 string:x
appears "$dir/root-signals" VerifyStatus || fail "root did not receive VerifyStatus: $(cat "$dir/root-signals")"
# Once the other user's listener has heard that the service left, it has had every
# signal the bus would give it.
kill "$service_pid"
for _ in $(seq 300); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
appears "$dir/other-signals" gone || fail "another user did not hear the service leave: $(cat "$dir/other-signals")"
if grep -qx VerifyStatus "$dir/other-signals"; then
  fail "another user received the service's VerifyStatus"
fi

[ -d "$dir/upper/deepin-authentication/modes/VFingerPrint/qfm" ] \
  || fail "the service did not create its store in its overlay"

if [ "$failures" -gt 0 ]; then
  echo "service output:"; cat "$dir/service.log"
  exit 1
fi
echo "bus policy: only root starts the service, root served and signalled, other users refused everything and not signalled"
