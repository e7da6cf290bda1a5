#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a C99 program with the installed korvel.pc, as a makefile would:
#   pkgconfig.sh PREFIX SOURCE OUT static|shared
set -euo pipefail
prefix=$1
src=$2
out=$3
mode=$4
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig:$prefix/lib/x86_64-linux-gnu/pkgconfig"
cflags=$(pkg-config --cflags korvel)
if [ "$mode" = static ]; then
  # Beside libkorvel.so, -lkorvel would take the shared library: ask for the
  # archive by name, with what --static says it needs.
  libs=$(pkg-config --static --libs korvel)
  libs=${libs/-lkorvel/-l:libkorvel.a}
  cc -std=c99 -pedantic -Werror "$src" $cflags -o "$out" $libs
  if ldd "$out" | grep -q libkorvel; then
    echo "$out links the shared library" >&2
    exit 1
  fi
  "$out"
else
  cc -std=c99 -pedantic -Werror "$src" $cflags -o "$out" $(pkg-config --libs korvel)
  LD_LIBRARY_PATH="$(pkg-config --variable=libdir korvel)" "$out"
fi
