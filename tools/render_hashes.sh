#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Behaviour guard: one hash per render of every corpus song (not the banks),
# 20 Freedoom songs and every register trace, under each emulator id and many
# settings (see tools/render_hashes.cpp). Run it before and after a change
# that must not change any sample and compare the outputs:
#   bash tools/render_hashes.sh [BUILD_DIR] > hashes.txt
# KORVEL_SRC=DIR renders the library of another checkout (a baseline) with
# this script's program, so both outputs come from the same settings.
# Needs ../shared and the freedoom package (songs missing are named on stderr).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "${KORVEL_SRC:-$here}"
root=$PWD
build=${1:-build-hashes}
shared=$here/../shared
jobs=${JOBS:-6}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF \
  -DKORVEL_BUILD_EXAMPLES=OFF -DKORVEL_BUILD_SHARED=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target korvel opltrace >/dev/null
lib=$(find "$build" -name libkorvel.a | head -1)
tool=$(find "$build" -type f -name opltrace -perm -u+x | head -1)
c++ -std=c++17 -O2 -I include "$here/tools/render_hashes.cpp" "$lib" -lm -o "$build/render_hashes"

songs=()
doom=/nonexistent
if [ -d "$shared/corpus" ]; then
  while IFS= read -r f; do songs+=("$f"); done < <(find "$shared/corpus" -type f ! -path '*/banks/*' ! -name '*.tsv' | sort)
else
  echo "render_hashes: $shared/corpus missing" >&2
fi
wads=(/usr/share/games/doom/freedoom1.wad /usr/share/games/doom/freedoom2.wad)
if [ -f "${wads[0]}" ] && [ -f "${wads[1]}" ]; then
  doom=$build/hash-freedoom
  python3 "$here/tools/extract_wad_music.py" "$doom" "${wads[@]}" >/dev/null
  while IFS= read -r f; do songs+=("$f"); done < <(
    { ls "$doom"/freedoom1_* | sort | head -10; ls "$doom"/freedoom2_* | sort | head -10; })
else
  echo "render_hashes: the freedoom WADs are missing (apt-get install freedoom)" >&2
fi

for f in "$here"/tests/data/formats/*.*; do songs+=("$f"); done
banks=$(find "$shared/corpus/banks" -type f 2>/dev/null | sort | tr '\n' ':')

# Paths print relative to their folder so two checkouts compare equal.
printf '%s\n' "${songs[@]}" | RENDER_HASH_BANKS=$banks xargs -P "$jobs" -n 1 "$build/render_hashes" \
  | sed -e "s#$shared/##" -e "s#$doom/#freedoom/#" -e "s#$here/##" | sort

for t in "$shared"/traces/*.trace; do
  for emu in 0 1 2 3 4 5 6 7 8 11 12 13; do
    out=$build/hash-trace.raw
    if "$tool" --emu "$emu" "$t" "$out" >/dev/null 2>&1; then
      echo "traces/$(basename "$t") emu$emu $(sha256sum < "$out" | cut -c1-16)"
    else
      echo "traces/$(basename "$t") emu$emu failed"
    fi
  done
done
