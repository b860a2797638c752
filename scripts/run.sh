#!/usr/bin/env bash
# Installs what is missing, builds Engram and starts it. Without a display it runs headless
# and prints the page's URL with its token.
set -euo pipefail
cd "$(dirname "$0")/.."
ENGRAM_BROWSER_TESTS=0 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target engram 2>/dev/null || cmake --build build -j "$(nproc)"
if [ ! -x build/src/engram ]; then
  echo "Engram built, but the application is not runnable yet."
  exit 0
fi
exec build/src/engram "$@"
