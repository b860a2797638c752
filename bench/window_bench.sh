#!/usr/bin/env bash
# The desktop window beside headless Chromium on the same page: time from process start to the
# page's ready signal, and the memory of the process tree once ready (window_bench.mjs says how
# each is taken). Runs on a virtual display (xvfb-run); needs a build with WebKitGTK, node with
# tests/browser's playwright-core (npm ci there) and chromium.
#
#   bench/window_bench.sh [RUNS]      (default 3; build folder: $ENGRAM_BUILD_DIR, default build)
#
# Not part of the test command. Other load on the machine moves both figures: compare the two
# lines of one run, not figures of two runs.
# Last seen (3 runs, medians; 8 cores shared with other builds at a load of about 18; Xvfb with
# software rendering, WebKitGTK 2.50 with its sandbox, Chromium headless):
#   window    start to ready 2127 ms   RSS 417 MiB   PSS 236 MiB (engram 173, web 176, network 65)
#   chromium  start to ready 1756 ms   RSS 1028 MiB  PSS 445 MiB (engram 60, chromium 974)
#   window / chromium: time 1.21x, PSS 0.53x
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="${ENGRAM_BUILD_DIR:-$repo/build}"
engram="$build/src/engram"
[ -x "$engram" ] || { echo "no $engram: build the engram target first" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
[ -d "$repo/tests/browser/node_modules/playwright-core" ] || { echo "run npm ci in tests/browser first" >&2; exit 1; }
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
# Where bubblewrap cannot sandbox (some containers), WebKit's web process runs without it, as
# in the window test; engram never turns the sandbox off by itself.
if ! bwrap --unshare-user-try --unshare-pid --unshare-ipc --unshare-uts --ro-bind / / true >/dev/null 2>&1; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" node "$here/window_bench.mjs" "$engram" "$repo/tests/browser" "${1:-3}"
