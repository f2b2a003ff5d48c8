#!/usr/bin/env bash
# Runs the demo's library session under the emulator launcher and checks that it ended
# by naming the fingerprint image it saved, and that the image is a 256 x 360 grey PNG.
set -euo pipefail
emulator=$1 emuctl=$2 library=$3 session=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A sanitizer build of the library needs its runtime loaded ahead of the Python interpreter,
# whose own allocations at exit are not ours to report.
if ldd "$library" | grep -q libasan; then
  export LD_PRELOAD=$(ldd "$library" | awk '/libasan/ {print $3}')${LD_PRELOAD:+:$LD_PRELOAD}
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
fi

"$emulator" --control "$work/control.sock" -- python3 "$session" \
  --library "$library" --emuctl "$emuctl" --control "$work/control.sock" --image "$work/fingerprint.png" \
  | tee "$work/session.txt"

last=$(tail -n 1 "$work/session.txt")
[ "$last" = "The captured fingerprint image: $work/fingerprint.png" ] || { echo "unexpected last line: $last" >&2; exit 1; }
python3 - "$work/fingerprint.png" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
assert (width, height, depth, colour) == (256, 360, 8, 0), (width, height, depth, colour)
idat = data.index(b"IDAT")
length, = struct.unpack(">I", data[idat - 4:idat])
rows = zlib.decompress(data[idat + 4:idat + 4 + length])
assert len(rows) == 360 * 257
pixels = bytes(b for i, b in enumerate(rows) if i % 257)
assert len(set(pixels)) > 32, "a flat image, not a fingerprint"
PY
echo "session ended with the saved image"
