#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build
cmake --build build -j "$(nproc)"
echo "The demo session is not built yet." >&2
exit 1
