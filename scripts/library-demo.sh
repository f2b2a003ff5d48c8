#!/usr/bin/env bash
# A short session of the device library with the emulated QFM01 module: open, read the
# system record, capture and save an image, enrol a finger, search, list, delete, close.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build
cmake --build build -j "$(nproc)" --target QFM_Interface qfm-emulator qfm-emuctl

# The session runs in build/demo: the saved image and any library log ("qfmlog.txt") land there.
out=$root/build/demo
mkdir -p "$out"
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT

cd "$out"
"$root/build/bin/qfm-emulator" --control "$control/control.sock" -- \
  python3 "$root/scripts/library-session.py" \
    --library "$root/build/lib/libQFM_Interface.so" \
    --emuctl "$root/build/bin/qfm-emuctl" \
    --control "$control/control.sock" \
    --image "$out/fingerprint.png" \
    --pace 0.4
