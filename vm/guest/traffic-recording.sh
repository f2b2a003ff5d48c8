# Records the usbfs traffic of the installed driver service, as systemd starts it, with
# the preloaded recorder (libqfm-usbfs-record.so), into a recording the suite replays
# (tests/recordings/*.usbfs). Sourced by the VM test's guest checks and by
# vm/record-module.sh; needs root and systemd.
#   traffic_begin RECORDER_LIBRARY DESCRIPTION   stops the service; its next start records
#   traffic_run ARGUMENTS...                     runs qfmctl, noting the command while recording
#   traffic_end RECORDING                        stops the service, writes the recording
# A recording starts with DESCRIPTION as comment lines, then one "# session: ARGUMENTS =>
# STATUS" line for each qfmctl command, then the requests.
traffic_unit=biometric-driver-qfm01.service
traffic_dir=/run/qfm-record
traffic_dropin=/run/systemd/system/$traffic_unit.d/record.conf

traffic_begin() {
  systemctl stop "$traffic_unit"
  rm -rf "$traffic_dir"
  mkdir -p -m 0700 "$traffic_dir" "${traffic_dropin%/*}"
  printf '%s\n' '[Service]' "ReadWritePaths=$traffic_dir" \
    "Environment=LD_PRELOAD=$1 QFM_USBFS_RECORD=$traffic_dir/requests" >"$traffic_dropin"
  systemctl daemon-reload
  printf '%s\n' "$2" | sed 's/^/# /' >"$traffic_dir/head"
}

traffic_run() {
  local status
  qfmctl "$@"
  status=$?
  [ ! -f "$traffic_dir/head" ] || echo "# session: $* => $status" >>"$traffic_dir/head"
  return "$status"
}

traffic_end() {
  systemctl stop "$traffic_unit"
  rm -f "$traffic_dropin"
  systemctl daemon-reload
  cat "$traffic_dir/head" "$traffic_dir/requests" >"$1"
  rm -rf "$traffic_dir"
}
