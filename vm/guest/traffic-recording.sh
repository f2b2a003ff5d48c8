# Records the usbfs traffic of the installed driver service, as systemd starts it, with
# the preloaded recorder (libqfm-usbfs-record.so), into a recording the suite replays
# (tests/recordings/*.usbfs). Sourced by the VM test's guest checks and by
# vm/record-module.sh; needs root and systemd.
#   traffic_begin RECORDER_LIBRARY DESCRIPTION   stops the service; its next start records
#   traffic_run ARGUMENTS...                     runs qfmctl, noting the command while recording
#   traffic_end                                  stops the service, prints the recording
# A recording starts with DESCRIPTION as comment lines, then one "# session: ARGUMENTS =>
# STATUS" line for each qfmctl command, then the requests. From traffic_begin until
# traffic_end, any exit of the shell (Ctrl-C included) takes the recorder out of the
# service again: this file sets the shell's EXIT, INT, TERM and HUP traps for that time.
traffic_unit=biometric-driver-qfm01.service
traffic_dir=/run/qfm-record
traffic_dropin=/run/systemd/system/$traffic_unit.d/record.conf

# No recorder stays preloaded into the service, nor in a running one.
traffic_cleanup() {
  if [ -e "$traffic_dropin" ]; then
    rm -f "$traffic_dropin"
    systemctl stop "$traffic_unit"
    systemctl daemon-reload
  fi
  rm -rf "$traffic_dir"
}

traffic_begin() {
  systemctl stop "$traffic_unit"
  trap traffic_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  rm -rf "$traffic_dir"
  mkdir -p -m 0700 "$traffic_dir" "${traffic_dropin%/*}"
  # The service, as root, preloads root's own copy: the library named may lie in a build
  # tree that another account can write.
  install -m 0644 -o root -g root "$1" "$traffic_dir/libqfm-usbfs-record.so"
  printf '%s\n' '[Service]' "ReadWritePaths=$traffic_dir" \
    "Environment=LD_PRELOAD=$traffic_dir/libqfm-usbfs-record.so QFM_USBFS_RECORD=$traffic_dir/requests" \
    >"$traffic_dropin"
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
  cat "$traffic_dir/head" "$traffic_dir/requests"
  traffic_cleanup
  trap - EXIT INT TERM HUP
}
