#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI for packaging: an install from a tree without GoogleTest that renders,
# C-only hosts against that install, and each component option's build with
# its share of the tests and its library sizes. The full suite (with the
# consumer builds against the install tree and add_subdirectory) runs in
# tools/test.sh.
#   bash tools/ci/packaging.sh [WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
work=${1:-build-packaging}
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
[ "$jobs" -le 8 ] || jobs=8

. tools/lib/packages.sh
need_packages cmake g++ make pkg-config binutils
mkdir -p "$work"
work=$(cd "$work" && pwd)

echo "== install without GoogleTest"
# The README's recipe, with GoogleTest hidden as on a machine without it.
cmake -S . -B "$work/nogtest" -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  >"$work/nogtest.log" 2>&1
grep -q "GoogleTest not found: the tests are not built" "$work/nogtest.log"
cmake --build "$work/nogtest" -j"$jobs" >/dev/null
rm -rf "$work/prefix"
cmake --install "$work/nogtest" --prefix "$work/prefix" >/dev/null
"$work/prefix/bin/fmtape" examples/sample_song.mid "$work/sample_song.wav" 5
[ "$(stat -c %s "$work/sample_song.wav")" -gt 100000 ]
rc=0
"$work/prefix/bin/opltrace" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ]
test -f "$work/prefix/share/licenses/korvel/LICENSE"
grep -q "^License: MIT" "$work/prefix/lib/pkgconfig/korvel.pc"

echo "== C-only hosts against that install"
cmake -DBINARY="$work/consumer_c" -DGENERATOR="Unix Makefiles" -DPREFIX="$work/prefix" \
  "-DRUN=consumer_c|consumer_c_shared" -P tests/consumer/run.cmake
bash tests/consumer/pkgconfig.sh "$work/prefix" tests/consumer/consumer.c "$work/consumer_pc" static
bash tests/consumer/pkgconfig.sh "$work/prefix" tests/consumer/consumer.c "$work/consumer_pc_so" shared

size_of() { stat -c %s "$1"; }
sizes="library sizes (bytes; .so stripped):"
report() {
  local name=$1 dir=$2
  strip -o "$work/stripped.so" "$dir/libkorvel.so"
  sizes+=$'\n'"  $(printf '%-30s .a %9d  .so %9d' "$name" "$(size_of "$dir/libkorvel.a")" "$(size_of "$work/stripped.so")")"
}
report "all components" "$work/nogtest"

# Each option alone: the library, the tools and the tests that show what the
# build has and lacks (the rest of the suite is the same code as the full build).
targets=(korvel korvel_shared fmtape fmbank korvel_free_banks opltrace fmplay test_components test_core_goldens test_api
         test_api_more test_audio_alloc test_sequencer_load test_fmbk)
# Long renders (corpus, freedoom), fmplay's sessions, the resampler's rerun at a lower
# CPU level and the add_subdirectory build are left to the full suite.
skip="_NOT_BUILT|^corpus\.fmtape\.[^s]|^freedoom\.freedoom|add_subdirectory|^fmplay|^ChipBase\."
for option in KORVEL_WITH_FAST_CORE KORVEL_WITH_GAME_FORMATS KORVEL_WITH_BANK_DB; do
  echo "== $option=OFF"
  dir="$work/$option"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=ON -D$option=OFF >/dev/null
  built=()
  have=$(cmake --build "$dir" --target help)
  for t in "${targets[@]}"; do
    # A test file the option leaves out has no target.
    if grep -qx "\.\.\. $t" <<<"$have"; then built+=("$t"); fi
  done
  cmake --build "$dir" -j"$jobs" --target "${built[@]}" >/dev/null
  ctest --test-dir "$dir" -j"$jobs" -E "$skip" --output-on-failure --no-tests=error | sed -n '/tests passed/p;/(Failed)/p' 
  report "$option=OFF" "$dir"
done
echo "$sizes"
