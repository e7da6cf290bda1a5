#!/usr/bin/env bash
# Builds korvel and renders the bundled sample song with the embedded default
# bank into sample_song.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for p in cmake g++ make; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target fmtape
build/bin/fmtape examples/sample_song.mid sample_song.wav 60
