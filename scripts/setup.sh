#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the stack need,
# and any further packages named as arguments (the benchmark's peer, for one).
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev libglib2.0-dev zlib1g-dev
  qtbase5-dev qttools5-dev-tools libqt5dbus5
  libdtkwidget-dev
  dbus-daemon dbus-bin
  xvfb xdotool imagemagick fonts-droid-fallback
  util-linux mount python3 systemd udev desktop-file-utils
  debhelper dpkg-dev mmdebstrap qemu-system-x86 e2fsprogs
  fprintd libpam-fprintd pamtester libpam-wrapper
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
