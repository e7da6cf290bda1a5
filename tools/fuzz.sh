#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer harnesses with clang, ASan and UBSan, and runs each one
# briefly from its seed corpus (fuzz/corpus/<name>/, if present).
#   FUZZ_SECONDS=60 bash tools/fuzz.sh [harness...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_BUILD_FUZZ=ON -DKORVEL_SANITIZE=ON -DKORVEL_BUILD_TESTS=OFF \
  -DKORVEL_BUILD_SHARED=OFF -DKORVEL_BUILD_TOOLS=OFF -DKORVEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
# One run of a harness: fuzz_one NAME SECONDS [ENV=VALUE...]
fuzz_one() {
  local name=$1 t=$2
  shift 2
  local work log
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  if [ "$name" = "load_midi" ]; then
    cp tests/data/sequencer/seeds/* examples/*.mid "$work/" 2>/dev/null || true
  fi
  echo "== fuzz $name $* for ${t}s =="
  log="$work.log"
  if ! env "$@" "$build/bin/fuzz_$name" -max_total_time="$t" -rss_limit_mb=2048 -timeout=10 \
       -print_final_stats=1 "$work" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $name failed"
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log" || true
  rm -f "$log"
  rm -rf "$work"
}

for name in "${names[@]}"; do
  case "$name" in
    load_midi) fuzz_one "$name" "${FUZZ_MIDI_SECONDS:-60}" ;;
    load_formats)
      # Each game-format reader in turn.
      for reader in 0 1 2 3 4 5 6 7; do
        fuzz_one "$name" "$seconds" FUZZ_READER=$reader
      done ;;
    bank_read)
      # Each bank-format reader in turn, then detection by content; the
      # readers are small, so a short run each.
      for reader in 0 1 2 3 4 5 6 7 8 9 10; do
        fuzz_one "$name" "${FUZZ_BANK_SECONDS:-8}" FUZZ_READER=$reader
      done ;;
    *) fuzz_one "$name" "$seconds" ;;
  esac
done
