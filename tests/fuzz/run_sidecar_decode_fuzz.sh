#!/usr/bin/env bash
# Builds the sidecar decode fuzz target with clang (libFuzzer + AddressSanitizer + UBSan) from the
# decoder's own sources and runs it for a few seconds.
# Usage: run_sidecar_decode_fuzz.sh <source dir> <work dir> [seconds]
# Exit 77 (reported as skipped) when no clang with libFuzzer that can compile C++23 is installed.
set -euo pipefail

src=$1
work=$2
seconds=${3:-5}

# GCC 12's <expected> needs a clang that implements conditionally trivial special members (16+).
clangxx=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  if command -v "$candidate" >/dev/null 2>&1; then
    major=$("$candidate" -dumpversion | cut -d. -f1)
    if [ "$major" -ge 16 ]; then
      clangxx=$candidate
      break
    fi
  fi
done
if [ -z "$clangxx" ]; then
  echo "sidecar decode fuzz: no clang++ 16 or newer found (install clang-16 libclang-rt-16-dev)"
  exit 77
fi

mkdir -p "$work/corpus"
binary="$work/sidecar_decode_fuzz"

# Clang before 19 still reports concepts as 201907 although it supports what <expected> needs.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Wall -Wextra -I"$src")
if [ "$major" -lt 19 ]; then
  flags+=(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
fi

if ! "$clangxx" "${flags[@]}" \
    "$src/tests/fuzz/sidecar_decode_fuzz.cpp" \
    "$src/engine/runtime/sidecar/sidecar_protocol.cpp" \
    "$src/engine/util/utf8.cpp" \
    -lfmt -o "$binary" 2>"$work/build.log"; then
  if grep -q "libclang_rt.fuzzer\|cannot find.*fuzzer" "$work/build.log"; then
    echo "sidecar decode fuzz: libFuzzer runtime missing (install libclang-rt-${major}-dev)"
    exit 77
  fi
  cat "$work/build.log"
  exit 1
fi

# Seed: limits 16/16/16/64 bytes, then one valid Signal frame body ("a", role "r", payload "p").
seed="$work/corpus/seed-signal"
if [ ! -f "$seed" ]; then
  printf '\x10\x10\x10\x04TDVS\x01\x00\x00\x00\x01\x00\x00\x00' >"$seed"
  printf '\x00%.0s' $(seq 24) >>"$seed"
  printf '\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00arp' >>"$seed"
fi

"$binary" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work/corpus"
