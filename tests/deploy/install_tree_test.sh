#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks that every file lands where a
# Debian system expects it, that each program finds ../lib/libQFM_Interface.so beside
# its real directory, and that systemd accepts the installed unit.
#
# usage: install_tree_test.sh BUILD_DIR PREFIX PRIVATE_DIR BIN_DIR UNIT_DIR UDEV_DIR DBUS_DIR
#        SYSUSERS_DIR SERVICE TOOL CLIENT FPRINTD   (the last four: ON or OFF, as built)
set -euo pipefail

build=$1 prefix=$2 private=$3 bindir=$4 unitdir=$5 udevdir=$6 dbusdir=$7 sysusersdir=$8
with_service=$9 with_tool=${10} with_client=${11} with_fprintd=${12}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" >/dev/null

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
under_prefix() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }

private=$(under_prefix "$private")
bindir=$(under_prefix "$bindir")
unitdir=$(under_prefix "$unitdir")
udevdir=$(under_prefix "$udevdir")
dbusdir=$(under_prefix "$dbusdir")
sysusersdir=$(under_prefix "$sysusersdir")
library=$private/lib/libQFM_Interface.so

expect_file() {
  [ -f "$root$1" ] && [ ! -L "$root$1" ] || fail "$1 is not installed as a file"
}
expect_program() {
  [ -f "$root$1" ] && [ -x "$root$1" ] || fail "$1 is not installed as a program"
}
# The library a program loads: its real directory, then ../lib/libQFM_Interface.so.
expect_finds_library() {
  local real
  real=$(readlink -f "$root$1") || { fail "$1 does not resolve"; return; }
  [ -f "$(dirname "$real")/../lib/libQFM_Interface.so" ] \
    || fail "$1 (really ${real#"$root"}) has no ../lib/libQFM_Interface.so beside its directory"
}
expect_xml() {
  python3 -c 'import sys, xml.etree.ElementTree as t; t.parse(sys.argv[1])' "$root$1" 2>/dev/null \
    || fail "$1 is not well-formed XML"
}

# systemd checks the unit as it would load it, with the program where this scratch
# install put it.
expect_unit_loads() {
  if ! command -v systemd-analyze >/dev/null; then
    fail "systemd-analyze is missing (Debian package systemd)"
    return
  fi
  local check output
  check=$(mktemp -d)
  sed "s|^ExecStart=|ExecStart=$root|" "$root$1" >"$check/$2"
  if ! output=$(systemd-analyze verify "$check/$2" 2>&1) || [ -n "$output" ]; then
    fail "systemd-analyze verify $2: $output"
  fi
  # The sandbox's exposure as systemd rates it (0 to 10) stays at 1.0 or below.
  local exposure
  exposure=$(systemd-analyze security --offline=yes "$check/$2" 2>&1 |
    sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p')
  if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }'; then
    fail "systemd-analyze security rates the exposure of $2 ${exposure:-unknown}, above 1.0"
  fi
  rm -rf "$check"
}

# A program started by D-Bus activation through its systemd unit, which loads.
expect_activation() {
  local program=$1 unit=$2 activation=$3
  grep -qx "ExecStart=$program" "$root$unit" || fail "$unit does not start $program"
  grep -qx "Exec=$program" "$root$activation" || fail "$activation does not start $program"
  grep -qx "SystemdService=${unit##*/}" "$root$activation" \
    || fail "$activation does not hand activation to the systemd unit"
  expect_unit_loads "$unit" "${unit##*/}"
}

expect_file "$library"
expect_file "$udevdir/71-qfm01.rules"
metainfo=$prefix/share/metainfo/com.corvalix.qfm01.metainfo.xml
expect_xml "$metainfo"
grep -q "<modalias>usb:v22BCp2009d\*</modalias>" "$root$metainfo" || fail "$metainfo does not name the module"

if [ "$with_service" = ON ]; then
  service=$private/bin/biometric-driver-qfm01
  unit=$unitdir/biometric-driver-qfm01.service
  activation=$dbusdir/system-services/com.corvalix.finger.qfm01.service
  expect_program "$service"
  expect_finds_library "$service"
  expect_file "$unit"
  expect_file "$activation"
  expect_file "$dbusdir/system.d/com.corvalix.finger.qfm01.conf"
  expect_file "$dbusdir/interfaces/com.corvalix.finger.qfm01.xml"
  expect_file "$prefix/share/man/man8/biometric-driver-qfm01.8"
  expect_xml "$dbusdir/system.d/com.corvalix.finger.qfm01.conf"
  expect_xml "$dbusdir/interfaces/com.corvalix.finger.qfm01.xml"
  expect_activation "$service" "$unit" "$activation"

fi

if [ "$with_tool" = ON ]; then
  tool=$private/bin/qfm01
  expect_program "$tool"
  expect_finds_library "$tool"
  expect_file "$private/bin/img/finger.png"
  expect_file "$private/bin/img/logo.png"
  # The command on the path is a link that resolves to the program in the private tree.
  [ -L "$root$bindir/qfm01" ] || fail "$bindir/qfm01 is not a link"
  [ "$(readlink -f "$root$bindir/qfm01")" = "$(readlink -f "$root$tool")" ] \
    || fail "$bindir/qfm01 does not lead to $tool"
  expect_finds_library "$bindir/qfm01"
  real_tool_dir=$(dirname "$(readlink -f "$root$bindir/qfm01")")
  [ -f "$real_tool_dir/img/finger.png" ] || fail "the tool's pictures are not beside it"
  expect_file "$prefix/share/man/man1/qfm01.1"
  # The menu entry runs the tool through pkexec, whose action names that very program.
  desktop=$prefix/share/applications/com.corvalix.qfm01.desktop
  policy=$prefix/share/polkit-1/actions/com.corvalix.qfm01.policy
  expect_file "$desktop"
  expect_xml "$policy"
  grep -qx "Exec=pkexec $tool" "$root$desktop" || fail "$desktop does not run $tool through pkexec"
  grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$tool</annotate>" "$root$policy" \
    || fail "$policy does not name $tool"
  grep -qx "Icon=$private/bin/img/logo.png" "$root$desktop" || fail "$desktop names no installed icon"
  # The tool runs as root: an administrator authenticates every time, never a kept grant.
  defaults=$(python3 -c 'import sys, xml.etree.ElementTree as t
d = t.parse(sys.argv[1]).find("action/defaults")
print(" ".join(f"{e.tag}={e.text}" for e in d))' "$root$policy")
  [ "$defaults" = "allow_any=auth_admin allow_inactive=auth_admin allow_active=auth_admin" ] \
    || fail "$policy does not ask for an administrator every time: $defaults"
  if command -v desktop-file-validate >/dev/null; then
    output=$(desktop-file-validate "$root$desktop" 2>&1) || fail "desktop-file-validate: $output"
  else
    fail "desktop-file-validate is missing (Debian package desktop-file-utils)"
  fi
fi

if [ "$with_client" = ON ]; then
  expect_program "$bindir/qfmctl"
  expect_file "$prefix/share/man/man1/qfmctl.1"
fi

if [ "$with_fprintd" = ON ]; then
  front_end=$private/bin/qfm01-fprintd
  unit=$unitdir/qfm01-fprintd.service
  activation=$dbusdir/system-services/net.reactivated.Fprint.service
  actions=$prefix/share/polkit-1/actions/net.reactivated.fprint.device.policy
  expect_program "$front_end"
  expect_file "$unit"
  expect_file "$activation"
  expect_xml "$dbusdir/system.d/qfm01-fprintd.conf"
  expect_xml "$actions"
  expect_file "$sysusersdir/qfm01-fprintd.conf"
  expect_file "$prefix/share/man/man8/qfm01-fprintd.8"
  expect_activation "$front_end" "$unit" "$activation"
  grep -qx "User=qfm01-fprintd" "$root$unit" || fail "$unit does not run as qfm01-fprintd"
  grep -qx "User=qfm01-fprintd" "$root$activation" || fail "$activation does not name qfm01-fprintd"
  grep -q '^u qfm01-fprintd ' "$root$sysusersdir/qfm01-fprintd.conf" || fail "no system user qfm01-fprintd"
  for action in verify enroll setusername; do
    grep -q "<action id=\"net.reactivated.fprint.device.$action\">" "$root$actions" \
      || fail "$actions lacks fprintd's $action action"
  done
  # polkitd answers the front end, which is not root, only about actions it owns.
  [ "$(grep -c '<annotate key="org.freedesktop.policykit.owner">unix-user:qfm01-fprintd</annotate>' "$root$actions")" = 3 ] \
    || fail "$actions does not make qfm01-fprintd the owner of every action"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures problem(s) in the install tree:"
  (cd "$root" && find . ! -type d | sort)
  exit 1
fi
echo "install tree under $prefix: all files in place"
