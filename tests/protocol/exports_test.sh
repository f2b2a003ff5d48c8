#!/usr/bin/env bash
# Fails unless the library's dynamic symbol table defines exactly the functions that the
# public header declares: nothing missing, nothing else leaking.
set -euo pipefail
library=$1
header=$2

declared=$(sed -n 's/^\(int\|void\) *\*\{0,1\}\([A-Za-z0-9_]*\)(.*/\2/p' "$header" | sort)
exported=$(nm -D --defined-only "$library" | awk '{print $NF}' | sort)

if [ "$(wc -l <<<"$declared")" -ne 27 ]; then
  echo "expected 27 declarations in $header, found:" >&2
  echo "$declared" >&2
  exit 1
fi
if [ "$declared" != "$exported" ]; then
  echo "exports differ from the header (< declared only, > exported only):" >&2
  diff <(echo "$declared") <(echo "$exported") >&2 || true
  exit 1
fi
echo "exactly the $(wc -l <<<"$exported") declared functions are exported"
