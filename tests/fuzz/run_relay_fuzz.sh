#!/usr/bin/env bash
# Builds one of the relay's decoder fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan)
# from the decoder's own sources and runs it for a few seconds.
# Usage: run_relay_fuzz.sh <source dir> <work dir> <stun_decode|websocket_frame|server_msg> [seconds]
# Exit 77 (reported as skipped) when no clang with libFuzzer that can compile C++23 is installed.
set -euo pipefail

src=$1
work=$2
target=$3
seconds=${4:-5}

rtc="$src/engine/relay/rtc"
case "$target" in
  stun_decode)
    sources=("$rtc/stun_message.cpp" "$rtc/socket_address.cpp")
    libs=(-lcrypto -lfmt)
    seed_hex="000100002112a442b7e7a701bc34d686fa87dfae" ;;
  websocket_frame)
    sources=("$rtc/websocket_frame.cpp")
    libs=(-lfmt)
    seed_hex="4003810568656c6c6f010366726189008003746564" ;;
  server_msg)
    sources=("$rtc/server_msg.cpp" "$src/engine/relay/config/strict_json.cpp")
    libs=(-lfmt)
    seed_hex=$(printf '{"type":"ICE","candidate":"c"}' | od -An -tx1 | tr -d ' \n') ;;
  *)
    echo "unknown relay fuzz target $target" >&2
    exit 2 ;;
esac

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
  echo "$target fuzz: no clang++ 16 or newer found (install clang-16 libclang-rt-16-dev)"
  exit 77
fi

mkdir -p "$work/corpus"
binary="$work/${target}_fuzz"

# Clang before 19 still reports concepts as 201907 although it supports what <expected> needs.
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Wall -Wextra -I"$src")
if [ "$major" -lt 19 ]; then
  flags+=(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
fi

if ! "$clangxx" "${flags[@]}" "$src/tests/fuzz/${target}_fuzz.cpp" "${sources[@]}" "${libs[@]}" \
    -o "$binary" 2>"$work/build.log"; then
  if grep -q "libclang_rt.fuzzer\|cannot find.*fuzzer" "$work/build.log"; then
    echo "$target fuzz: libFuzzer runtime missing (install libclang-rt-${major}-dev)"
    exit 77
  fi
  cat "$work/build.log"
  exit 1
fi

seed="$work/corpus/seed"
if [ ! -f "$seed" ]; then
  printf '%s' "$seed_hex" | sed 's/../\\x&/g' | xargs -0 printf '%b' >"$seed"
fi

"$binary" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work/corpus"
