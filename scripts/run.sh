#!/usr/bin/env bash
# Installs what is missing, builds Engram and starts it. Without a display it runs headless
# and prints the page's URL with its token. Arguments are passed on (see engram --help).
set -euo pipefail
cd "$(dirname "$0")/.."
ENGRAM_BROWSER_TESTS=0 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target engram
exec build/src/engram "$@"
