#!/usr/bin/env bash
# Builds the project's Debian packages with dpkg-buildpackage from a copy of the source
# tree and prints the directory that holds the .deb files. The packages are cached under
# QFM_VM_CACHE (default /var/cache/qfm01-vm), keyed by a hash of the files that go into
# them, so an unchanged tree is not built again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${QFM_VM_CACHE:-/var/cache/qfm01-vm}
mkdir -p "$cache"
cd "$root"

# Tracked and new files, without what the packages do not build from, in a stable order.
mapfile -d '' sources < <(git ls-files -z -co --exclude-standard -- . ':!tests' ':!vm' ':!scripts' ':!emulator' ':!fuzz' ':!bench' ':!*.md' ':!.ci' |
  sort -z)
key=$(printf '%s\0' "${sources[@]}" | xargs -0 sha256sum | sha256sum | cut -c1-16)
debs=$cache/debs-$key
if [ ! -d "$debs" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/src"
  printf '%s\0' "${sources[@]}" | xargs -0 cp --parents -t "$work/src"
  (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=${QFM_BUILD_JOBS:-2} nocheck" \
    dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) || { tail -n 40 "$work/build.log" >&2; exit 1; }
  mkdir "$debs.new"
  mv "$work"/*.deb "$debs.new/"
  mv "$debs.new" "$debs"
  rm -rf "$work"
  trap - EXIT
  find "$cache" -maxdepth 1 -name 'debs-*' ! -name "debs-$key" -exec rm -rf {} +
fi
echo "$debs"
