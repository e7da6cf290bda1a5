#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the thread tests built and run under ThreadSanitizer.
#   bash tools/ci/tsan.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(cmake g++ make libgtest-dev)
. tools/lib/packages.sh
need_packages "${packages[@]}"

build=${1:-build-tsan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=ON \
  -DKORVEL_BUILD_SHARED=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build" -j"$(nproc)" --target test_threads
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build/bin/test_threads"
