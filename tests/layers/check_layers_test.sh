#!/usr/bin/env bash
# The layering check on a fixture tree: an upward include (written from the root or relative to the
# file) and a file outside every layer must each be named; downward and same-layer includes pass.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checker="$here/../../scripts/check-layers"
out=$("$checker" "$here/fixture" 2>&1)
status=$?
fail=0
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then echo "missing: $1"; fail=1; fi
}
[[ $status -eq 1 ]] || { echo "expected exit 1, got $status"; fail=1; }
expect 'engine/low/base.cpp:3: layer fx_low includes "engine/high/top.h" of layer fx_high'
expect 'engine/low/relative.cpp:1: layer fx_low includes "engine/high/top.h" of layer fx_high'
expect 'engine/stray_parent/orphan.cpp: belongs to no layer'
expect 'check-layers: 3 problem(s)'
if grep -q 'engine/high/top.h:' <<<"$out" || grep -q 'helper.h' <<<"$out"; then
  echo "a permitted include was reported"; fail=1
fi
"$checker" "$here/../.." >/dev/null || { echo "the repository itself fails the check"; fail=1; }
if ((fail)); then echo "$out"; exit 1; fi
echo "check-layers fixture: ok"
