#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The speed targets as ratios, in one run, for each CPU level this machine
# can stand in for (KORVEL_CPU_LEVEL caps what the library uses):
#   1. idle chips: D_RUNNIN (freedoom2) on 16 chips against 2 chips (goal <= 1.5)
#   2. whole songs: korvel (2 chips, exact core) against FluidSynth with the
#      OPL-3 SoundFont on the first 6 Freedoom songs (goal >= 3 at AVX2,
#      >= 1.5 portable)
#   3. the fast core against the exact one: full18 and fourop traces, the
#      same songs, and the output-rate bindings (2, 3, 13) through the
#      resampler (goals >= 2 and >= 3)
# Times are best of a few runs (shared machines are noisy); "Ir" figures are
# valgrind callgrind instruction counts, which repeat exactly. Callgrind
# hides AVX-512, so its figures are at AVX2 or portable.
#
#   bash bench/targets.sh [BUILD_DIR]     (QUICK=1: no callgrind, no repeats)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ ! -x "$build/bin/bench_silence" ] || [ ! -x "$build/bin/bench_trace_once" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCH=ON -DKORVEL_BUILD_TESTS=OFF \
    -DKORVEL_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target bench_silence bench_trace_once bench_freedoom >/dev/null
fi
bin=$build/bin
quick=${QUICK:-0}
repeat=3
[ "$quick" = 1 ] && repeat=1
have_vg=0
command -v valgrind >/dev/null && [ "$quick" != 1 ] && have_vg=1
have_fluid=0
command -v fluidsynth >/dev/null && [ -f /usr/share/sounds/sf2/OPL-3_FM_128M.sf2 ] && have_fluid=1

levels="portable avx2"
grep -qw avx512bw /proc/cpuinfo 2>/dev/null && levels="$levels avx512"
grep -qw avx2 /proc/cpuinfo 2>/dev/null || levels="portable"

# Instruction count of what runs inside kvl_play (or renderTrace).
ir() {
  local level=$1 toggle=$2
  shift 2
  local out
  out=$(KORVEL_CPU_LEVEL=$level valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        --toggle-collect="$toggle" "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
  echo "${out:-0}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if(b > 0) printf "%.2f", a / b; else printf "-" }'; }
# Work time of a bench_silence render (best of runs).
silence_work() {
  KORVEL_CPU_LEVEL=$1 "$bin/bench_silence" --chips "$2" --repeat "$repeat" | awk 'NR == 3 { print $3 }'
}
# Realtime factor of korvel over the 6 songs with an emulator id (and PCM rate).
song_rt() {
  local level=$1
  shift
  local best=0 r
  for _ in $(seq "$repeat"); do
    r=$(KORVEL_CPU_LEVEL=$level "$bin/bench_freedoom" --no-fluidsynth --limit 6 "$@" |
        sed -n 's/^korvel:.*realtime factor \([0-9.]*\).*/\1/p')
    best=$(awk -v a="$best" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "$best"
}
fluid_rt() {
  "$bin/bench_freedoom" --limit 6 2>/dev/null | sed -n 's/^fluidsynth:.*realtime factor \([0-9.]*\).*/\1/p'
}
# Native frames per second of a core on a trace (best of runs of 20 renders).
trace_fps() {
  local level=$1 trace=$2 core=$3 best=0 r
  for _ in $(seq "$repeat"); do
    r=$(KORVEL_CPU_LEVEL=$level "$bin/bench_trace_once" "$trace" "$core" 20 | sed -n 's/.*, \([0-9]*\) frames\/s.*/\1/p')
    best=$(awk -v a="$best" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "$best"
}

echo "CPU: $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "SIMD flags: $(grep -o -w -E 'sse4_2|avx|avx2|bmi2|fma|avx512f|avx512bw|avx512vl|neon|asimd' /proc/cpuinfo | sort -u | tr '\n' ' ')"
printf '%-8s %-44s %10s %10s %8s  %s\n' level measure a b "a/b" goal
for level in $levels; do
  row() { printf '%-8s %-44s %10s %10s %8s  %s\n' "$level" "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }
  # 1. Idle chips.
  w2=$(silence_work "$level" 2)
  w16=$(silence_work "$level" 16)
  row "1 D_RUNNIN work s: 16 chips / 2 chips" "$w16" "$w2" "<= 1.5"
  if [ "$have_vg" = 1 ] && [ "$level" != avx512 ]; then
    i2=$(ir "$level" kvl_play "$bin/bench_silence" --chips 2)
    i16=$(ir "$level" kvl_play "$bin/bench_silence" --chips 16)
    row "1 D_RUNNIN Ir per audio s: 16 / 2 chips" "$(awk -v a="$i16" 'BEGIN{printf "%.0f", a/84.5}')" \
        "$(awk -v a="$i2" 'BEGIN{printf "%.0f", a/84.5}')" "<= 1.5"
  fi
  # 2. Whole songs against FluidSynth.
  k=$(song_rt "$level")
  if [ "$have_fluid" = 1 ]; then
    f=$(fluid_rt)
    goal=">= 3"
    [ "$level" = portable ] && goal=">= 1.5"
    row "2 6 songs realtime x: korvel / fluidsynth" "$k" "$f" "$goal"
  else
    row "2 6 songs realtime x: korvel (no fluidsynth)" "$k" "-" ">= 3"
  fi
  # 3. Fast core against exact.
  for t in full18 fourop; do
    row "3 $t frames/s: fast / exact" "$(trace_fps "$level" "$t" fast)" "$(trace_fps "$level" "$t" exact)" ">= 2"
    if [ "$have_vg" = 1 ] && [ "$level" != avx512 ]; then
      row "3 $t Ir per frame: exact / fast" \
          "$(ir "$level" '*renderTrace*' "$bin/bench_trace_once" "$t" exact | awk '{printf "%.0f", $1/273438}')" \
          "$(ir "$level" '*renderTrace*' "$bin/bench_trace_once" "$t" fast | awk '{printf "%.0f", $1/273438}')" ">= 2"
    fi
  done
  kf=$(song_rt "$level" --emu 1)
  row "3 6 songs realtime x: fast (id 1) / exact" "$kf" "$k" ">= 2"
  for id in 2 3 13; do
    kp=$(song_rt "$level" --emu "$id" --pcm-rate)
    row "3 6 songs realtime x: id $id at PCM rate / exact" "$kp" "$k" ">= 3"
  done
done
