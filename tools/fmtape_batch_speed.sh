#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Batch speed of fmtape over every music lump of Debian's freedoom WADs:
# one worker, then one per CPU (or JOBS). Prints fmtape's summary lines
# (files per second, realtime factor). FMTAPE_OPTS adds options (e.g.
# --no-normalize: one pass instead of two).
#   bash tools/fmtape_batch_speed.sh [BUILD_DIR]   (default build-test)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
fmtape=$build/bin/fmtape
wads=(/usr/share/games/doom/freedoom1.wad /usr/share/games/doom/freedoom2.wad)
[ -x "$fmtape" ] || { echo "no $fmtape: build first" >&2; exit 1; }
for w in "${wads[@]}"; do
  [ -f "$w" ] || { echo "skipped: $w missing (apt-get install freedoom)" >&2; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 tools/extract_wad_music.py "$work/songs" "${wads[@]}" >/dev/null
count=$(ls "$work/songs" | wc -l)
echo "$count songs; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
"$fmtape" --version | tail -1
for jobs in 1 "${JOBS:-$(nproc)}"; do
  rm -rf "$work/out"
  echo "-j $jobs:"
  # shellcheck disable=SC2086
  "$fmtape" ${FMTAPE_OPTS:-} -d "$work/out" -j "$jobs" "$work/songs"/* 2>&1 | grep -E "converted|failed:"
done
