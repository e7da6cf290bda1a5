#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds korvel for aarch64 (the portable level: no x86 intrinsics) with
# Debian's g++-aarch64-linux-gnu and runs the test suite under qemu-user. The
# trace tests compare the exact core's renders with the Nuked OPL3 1.8
# references sample for sample, so a pass means byte-identical renders.
#   bash tools/aarch64_test.sh [BUILD_DIR] [ctest -R regex]
# Left out: the tests that start the built tools as programs (fmtape,
# fmbank) or build a consumer project; without binfmt_misc the system
# cannot start an aarch64 program by itself, only qemu can.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-aarch64}
regex=${2:-}

packages=(cmake make g++-aarch64-linux-gnu qemu-user-static googletest freedoom)
. tools/lib/packages.sh
need_packages "${packages[@]}"

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
sysroot=/usr/aarch64-linux-gnu
mkdir -p "$build"
cat > "$build/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH $sysroot $PWD/$build/gtest-install)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;$sysroot)
EOF

# GoogleTest from Debian's sources, built for the target.
if [ ! -f "$build/gtest-install/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$build/gtest" -DCMAKE_TOOLCHAIN_FILE="$PWD/$build/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON -DCMAKE_INSTALL_PREFIX="$PWD/$build/gtest-install" >/dev/null
  cmake --build "$build/gtest" -j"$jobs" >/dev/null
  cmake --install "$build/gtest" >/dev/null
fi

# pkg-config must see the target's libraries only: the host's SDL2 and RtMidi
# are not linkable, so fmplay is left out as on a machine without them.
export PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig:$sysroot/lib/pkgconfig
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/$build/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DKORVEL_BUILD_TESTS=ON -DKORVEL_BUILD_EXAMPLES=OFF -DKORVEL_BUILD_SHARED=OFF \
  -DCMAKE_PREFIX_PATH="$PWD/$build/gtest-install" >/dev/null
cmake --build "$build" -j"$jobs"
export QEMU_LD_PREFIX=$sysroot
exclude='^(FmtapeCli\.|BankConverter\.|BankEngine\.ConvertedFreedoom|BankFormats\.Fmbank|banks\.generator|opltrace_|install\.)'
if [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  exclude='^install\.'
fi
ctest --test-dir "$build" --output-on-failure -j"$jobs" -E "$exclude" ${regex:+-R "$regex"}
