#!/usr/bin/env bash
# Builds a C99 program with the installed korvel.pc.
set -euo pipefail
prefix=$1
src=$2
out=$3
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig"
cc -std=c99 -pedantic -Werror $src $(pkg-config --cflags korvel) -o "$out" \
   "$(pkg-config --variable=libdir korvel)/libkorvel.a" -lstdc++ -lm
"$out"
