#!/usr/bin/env bash
# The sync soak: three devices (engram --headless) of one account against a real engram-server
# for a while (default 20 minutes), device B's clock 10 minutes ahead and C's 5 minutes behind
# (a preloaded shim, bench/soak/clock_shift.c, moves their wall clocks), every minute or two one
# device's clock set one to two hours away or back while it runs, a device killed with kill -9
# every few minutes, the server restarted (kill -9 or SIGTERM) every few minutes, and an AI
# stand-in answering late, without JSON, with errors, with a broken body or not at all. Captures
# up to 200 KB and images, edits (also on two devices at once, and while the AI is still at a
# capture), deletions, merges, links and their removal and sync runs are mixed in. At the end,
# with faults off, the devices sync until quiet and the soak prints its figures: lost user
# writes, deleted records back, stuck records, missing files, records that differ between
# devices, lost links, dangling links and links that differ (all should be 0), and exits
# non-zero when any is not.
#
#   bench/sync_soak.sh [MINUTES]
#   SOAK_TRUE_CLOCKS=1 bench/sync_soak.sh 10     # the control run: no clock moved or set
#   SOAK_QUOTA_MB=1 bench/sync_soak.sh 10        # the account's storage on the server fills up
#
# Uses $ENGRAM_BUILD_DIR (default <repo>/build-test; the engram and engram-server targets are
# built when missing), ports 6100 to 6112 ($SOAK_BASE_PORT moves them), and a temporary folder
# (kept when $SOAK_DIR is set). Run by hand: it is not part of the test command.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="${ENGRAM_BUILD_DIR:-$repo/build-test}"
minutes="${1:-20}"
base_port="${SOAK_BASE_PORT:-6100}"

if [[ ! -x "$build/src/engram" || ! -x "$build/server/engram-server" ]]; then
  cmake --build "$build" --target engram engram-server
fi
work="${SOAK_DIR:-$(mktemp -d)}"
mkdir -p "$work"
gcc -shared -fPIC -O1 -o "$work/clock_shift.so" "$here/soak/clock_shift.c" -ldl
exec python3 "$here/soak/sync_soak.py" --engram "$build/src/engram" \
  --server "$build/server/engram-server" --shim "$work/clock_shift.so" --dir "$work/run" \
  --minutes "$minutes" --base-port "$base_port" --seed "${SOAK_SEED:-38}" \
  ${SOAK_TRUE_CLOCKS:+--true-clocks} ${SOAK_QUOTA_MB:+--quota-mb "$SOAK_QUOTA_MB"}
