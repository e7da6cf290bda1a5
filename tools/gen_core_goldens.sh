#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Records both cores' renders of tests/data/traces/*.trace as hashes in
# tests/data/traces/core_goldens.txt, which test_core_goldens checks. Run it
# only after a deliberate change of a core's output, on a CPU with
# AVX-512BW so that every level is recorded.
#   bash tools/gen_core_goldens.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-goldens}
if ! grep -q avx512bw /proc/cpuinfo; then
  echo "this CPU has no AVX-512BW: the AVX-512 renders cannot be recorded" >&2
  exit 1
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=ON -DKORVEL_WITH_FAST_CORE=ON >/dev/null
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
cmake --build "$build" -j"$jobs" --target test_core_goldens
out=$(mktemp)
trap 'rm -f "$out"' EXIT
KORVEL_GOLDENS_OUT="$out" "$build/bin/test_core_goldens" >/dev/null
golden=tests/data/traces/core_goldens.txt
{
  echo "# render trace fnv1a64-of-s16le-samples, written by tools/gen_core_goldens.sh"
  sort "$out"
} > "$golden"
echo "$(grep -vc '^#' "$golden") hashes in $golden"
