#!/usr/bin/env bash
# Builds the guest of the VM test and prints the directory that holds it: vmlinuz,
# initrd.img and root.img (ext4, the root file system). Usage:
#   build-image.sh DEB_DIR GADGET_PROGRAM RECORDER_LIBRARY DEVICE_TESTS
# The Debian 12 root (systemd, dbus, udev and Debian's kernel, fetched with
# apt-get download) is built once by mmdebstrap and kept as a tarball; the image adds our
# .deb packages (installed by dpkg), the gadget program, the usbfs recorder, the device
# library's wire tests (protocol_device_test) and the guest's checks. Both are
# cached under QFM_VM_CACHE (default /var/cache/qfm01-vm), keyed by a hash of their
# inputs, so a change of any input builds anew. Needs root.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: build-image.sh DEB_DIR GADGET_PROGRAM RECORDER_LIBRARY DEVICE_TESTS" >&2; exit 2; }
deb_dir=$(cd "$1" && pwd)
gadget=$(readlink -f "$2")
recorder=$(readlink -f "$3")
device_tests=$(readlink -f "$4")
here=$(cd "$(dirname "$0")" && pwd)
cache=${QFM_VM_CACHE:-/var/cache/qfm01-vm}
mkdir -p "$cache"

packages=$(grep -v '^#' "$here/guest-packages.txt" | xargs | tr ' ' ',')
apt-cache show linux-image-amd64 >/dev/null 2>&1 || apt-get update >/dev/null
kernel_package=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n1)
[ -n "$kernel_package" ] || { echo "build-image: apt knows no linux-image-amd64 (run apt-get update)" >&2; exit 1; }
kernel_version=$(apt-cache policy "$kernel_package" | sed -n 's/^ *Candidate: //p')

mmdebstrap_options=(--variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount)
hash_of() { sha256sum "$@" | sha256sum | cut -c1-16; }
base_key=$(echo "$packages $kernel_package $kernel_version ${mmdebstrap_options[*]}" | sha256sum | cut -c1-16)
base=$cache/base-$base_key.tar

# The Debian root with the kernel, unpacked by dpkg inside it, and its initramfs.
if [ ! -f "$base" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download "$kernel_package" >/dev/null)
  mmdebstrap "${mmdebstrap_options[@]}" --include="$packages" --include="$(ls "$work"/linux-image-*.deb)" \
    bookworm "$work/base.tar"
  mv "$work/base.tar" "$base"
  rm -rf "$work"
  trap - EXIT
  find "$cache" -maxdepth 1 -name 'base-*.tar' ! -name "base-$base_key.tar" -delete
fi

image_key=$( (echo "$base_key"; hash_of "$deb_dir"/*.deb "$gadget" "$recorder" "$device_tests" "$here"/guest/* "$0") | sha256sum | cut -c1-16)
image=$cache/image-$image_key
if [ ! -f "$image/root.img" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  root=$work/root
  mkdir "$root"
  tar -xf "$base" -C "$root"
  mkdir "$root/tmp/debs"
  cp "$deb_dir"/libqfm-interface_*.deb "$deb_dir"/biometric-driver-qfm01_*.deb "$deb_dir"/qfmctl_*.deb \
    "$deb_dir"/qfm01-fprintd_*.deb "$root/tmp/debs/"
  chroot "$root" sh -c 'dpkg -i /tmp/debs/*.deb' >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }
  rm -rf "$root/tmp/debs"
  install -D -m 0755 "$gadget" "$root/usr/local/bin/qfm-gadget"
  install -D -m 0644 "$recorder" "$root/usr/local/lib/qfm01/libqfm-usbfs-record.so"
  install -m 0644 "$here/guest/traffic-recording.sh" "$root/usr/local/lib/qfm01/"
  install -m 0755 "$device_tests" "$root/usr/local/lib/qfm01/protocol_device_test"
  install -m 0755 "$here/guest/qfm-vm-check.sh" "$root/usr/local/bin/qfm-vm-check"
  install -m 0644 "$here/guest/qfm-gadget.service" "$here/guest/qfm-vm-check.service" "$root/etc/systemd/system/"
  # An administrator's rule, written for fprintd: alice may verify without an active session.
  install -D -m 0644 "$here/guest/50-qfm-vm-fprint.rules" "$root/etc/polkit-1/rules.d/50-qfm-vm-fprint.rules"
  chroot "$root" systemctl enable qfm-vm-check.service >/dev/null 2>&1
  # The checks own the serial console.
  chroot "$root" systemctl mask serial-getty@ttyS0.service >/dev/null 2>&1
  chroot "$root" useradd --create-home --shell /bin/sh alice
  echo "/dev/vda / ext4 defaults 0 1" >"$root/etc/fstab"
  echo qfm-vm >"$root/etc/hostname"
  mkdir -p "$image.new"
  cp "$root"/boot/vmlinuz-* "$image.new/vmlinuz"
  cp "$root"/boot/initrd.img-* "$image.new/initrd.img"
  mkfs.ext4 -q -L qfm-root -d "$root" "$image.new/root.img" 1536M >/dev/null
  rm -rf "$image"
  mv "$image.new" "$image"
  rm -rf "$work"
  trap - EXIT
  find "$cache" -maxdepth 1 -name 'image-*' ! -name "image-$image_key" -exec rm -rf {} +
fi
echo "$image"
