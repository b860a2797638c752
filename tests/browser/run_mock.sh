#!/usr/bin/env bash
# Runs the page's browser test against the mock API: installs the npm packages when missing,
# starts mock_api.mjs on a free port, runs page.test.mjs with node's test runner, stops the mock.
# Screenshots land in $ENGRAM_SCREENSHOT_DIR (default: <repo>/build/browser).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
cd "$here"

if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund
fi

export ENGRAM_SCREENSHOT_DIR="${ENGRAM_SCREENSHOT_DIR:-$repo/build/browser}"
mkdir -p "$ENGRAM_SCREENSHOT_DIR"
log="$ENGRAM_SCREENSHOT_DIR/mock_api.log"

node mock_api.mjs --port 0 >"$log" 2>&1 &
mock_pid=$!
trap 'kill "$mock_pid" 2>/dev/null || true; wait "$mock_pid" 2>/dev/null || true' EXIT

line=""
for _ in $(seq 1 100); do
  line="$(grep -m1 '^listening ' "$log" || true)"
  [[ -n "$line" ]] && break
  if ! kill -0 "$mock_pid" 2>/dev/null; then
    echo "mock API failed to start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z "$line" ]]; then
  echo "mock API did not report its port" >&2
  exit 1
fi
read -r _ port token <<<"$line"

export ENGRAM_PAGE_URL="http://127.0.0.1:${port}/?token=${token}"
node --test --test-reporter=spec page.test.mjs
