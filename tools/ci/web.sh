#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI of the web build: emscripten and Chromium from Debian, playwright-core from
# npm; builds the WebAssembly module and the page, then runs the Node test of
# the JavaScript face and the page's tests in headless Chromium. The page's
# screenshot is kept in build-web/artifacts/player.png.
#   bash tools/ci/web.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(emscripten chromium cmake make g++ freedoom)
. tools/lib/packages.sh
need_packages "${packages[@]}"
command -v node >/dev/null && command -v npm >/dev/null || {
  echo "web: node and npm are needed" >&2; exit 1; }
(cd web && npm ci --no-audit --no-fund --silent)

jobs=$(nproc)
emcmake cmake -S . -B build-web -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-web -j"$jobs"
ls -l build-web/site/korvel_core.wasm

# The native reference for the browser test: the library the suite built, or
# a build of the library alone; fmbank makes the bank file the page is given.
native=build-test
if [ ! -f "$native/libkorvel.a" ] || [ ! -x "$native/bin/fmbank" ]; then
  native=build-web-native
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_TESTS=OFF \
    -DKORVEL_BUILD_SHARED=OFF -DKORVEL_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$native" -j"$jobs" --target korvel fmbank
fi
cc -O2 -o build-web/native_render web/test/native_render.c -Iinclude "$native/libkorvel.a" -lstdc++ -lm
bank=""
if [ -f /usr/share/games/doom/freedoom2.wad ]; then
  "$native/bin/fmbank" convert /usr/share/games/doom/freedoom2.wad build-web/freedoom2.fmbk >/dev/null
  bank="$PWD/build-web/freedoom2.fmbk"
fi

KORVEL_WEB_SITE=build-web/site KORVEL_NATIVE_RENDER="$PWD/build-web/native_render" \
KORVEL_TEST_BANK="$bank" \
KORVEL_WEB_ARTIFACTS=build-web/artifacts \
  node --test web/test/face.test.mjs web/test/browser.test.mjs
test -s build-web/artifacts/player.png
echo "web: screenshot in build-web/artifacts/player.png"
