#!/usr/bin/env bash
# Both faces export exactly the functions the public headers declare (the module also its init
# function) and nothing else, import no symbol that only a test defines (a library that defined one
# would change what ships), bind their own calls to themselves (-Bsymbolic), and the C library
# carries its SONAME and looks for its neighbours only relative to itself (so its folder can be
# copied anywhere) while the module leaves libpython to the interpreter.
# Usage: check_exports.sh <include dir> <libtindervox.so> [<_native.abi3.so>]
set -uo pipefail
include_dir=$1
library=$2
module=${3:-}

declared=$(grep -ho 'TDV_API [^;]*\btdv_[a-z0-9_]*(' "$include_dir"/tindervox/*.h |
           grep -o 'tdv_[a-z0-9_]*($' | tr -d '(' | sort -u)
if [[ -z "$declared" ]]; then
  echo "no functions found in $include_dir/tindervox/*.h"
  exit 1
fi

fail=0
# 24 session functions, 5 of the Opus encoder and 3 extension helpers.
count=$(wc -l <<<"$declared")
if [[ $count -ne 32 ]]; then
  echo "the headers declare $count functions, expected 32"
  fail=1
fi
check() {
  local file=$1 expected=$2
  local exported
  exported=$(nm -D --defined-only "$file" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
  if [[ "$exported" != "$expected" ]]; then
    echo "$file exports a different set than expected:"
    diff <(echo "$expected") <(echo "$exported") | sed 's/^/  /'
    fail=1
  else
    echo "$file: $(wc -l <<<"$exported") exports as declared"
  fi
  local test_only
  test_only=$(nm -D --undefined-only "$file" | awk '{print $NF}' | sed 's/@.*//' | grep -Ei 'testing|tdvtest')
  if [[ -n "$test_only" ]]; then
    echo "$file imports symbols that only tests define:"
    sed 's/^/  /' <<<"$test_only"
    fail=1
  fi
}

check "$library" "$declared"
dynamic=$(readelf -d "$library")
grep -q 'Library soname: \[libtindervox.so.1\]' <<<"$dynamic" || { echo "$library: SONAME is not libtindervox.so.1"; fail=1; }
grep -q '(FLAGS).*SYMBOLIC' <<<"$dynamic" || { echo "$library: not linked -Bsymbolic"; fail=1; }
search_path=$(sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr ':' '\n')
while read -r entry; do
  [[ -z "$entry" || "$entry" == '$ORIGIN'* ]] && continue
  echo "$library: search path entry $entry is not relative to \$ORIGIN"
  fail=1
done <<<"$search_path"
if [[ -n "$module" ]]; then
  check "$module" "$(printf '%s\nPyInit__native\n' "$declared" | sort -u)"
  dynamic=$(readelf -d "$module")
  grep -q '(FLAGS).*SYMBOLIC' <<<"$dynamic" || { echo "$module: not linked -Bsymbolic"; fail=1; }
  if grep -q 'NEEDED.*libpython' <<<"$dynamic"; then echo "$module: links libpython"; fail=1; fi
fi
exit $fail
