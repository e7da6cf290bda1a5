#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the tests need on a fresh Debian machine, builds korvel with
# its tests and runs them all.
#   bash tools/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config python3 libgtest-dev libgmock-dev libbenchmark-dev
          libadplug-dev freedoom mma alsa-tools clang libclang-rt-14-dev sox libsdl2-dev librtmidi-dev
          tmux)
. tools/lib/packages.sh
need_packages "${packages[@]}"

build=${1:-build-test}
shift || true
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=ON "$@"
cmake --build "$build" -j"$jobs"
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" || status=$?
# One line per reason tests were skipped (file names folded into <path>),
# with how many and the first file.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  awk 'function add(r,   k, first) {
         k = r; first = ""
         if(match(k, /[^ ]*\/[^ ]*/)) first = substr(k, RSTART, RLENGTH)
         gsub(/[^ ]*\/[^ ]*/, "<path>", k)
         if(!(k in n) && first != "") ex[k] = " (first: " first ")"
         n[k]++
       }
       /: Skipped$/ { if((getline r) > 0) add(r) }
       /^skipped: / || /: skipped$/ { r = $0; sub(/^skipped: /, "", r); sub(/: skipped$/, "", r); add(r) }
       END { for(k in n) printf "%6d skipped: %s%s\n", n[k], k, ex[k] }' "$log" | sort -rn
fi
exit $status
