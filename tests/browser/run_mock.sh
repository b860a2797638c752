#!/usr/bin/env bash
# Runs the page's browser tests against the mock API: installs the npm packages when missing,
# starts mock_api.mjs on free ports, runs page.test.mjs and account.test.mjs with node's test
# runner, stops the mocks.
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
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done' EXIT

# start_mock LOG [VAR=VALUE...]: starts a mock whose output goes to LOG; sets $url to its page URL.
start_mock() {
  local log="$1"
  shift
  env "$@" node mock_api.mjs --port 0 >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local line=""
  for _ in $(seq 1 100); do
    line="$(grep -m1 '^listening ' "$log" || true)"
    [[ -n "$line" ]] && break
    if ! kill -0 "$pid" 2>/dev/null; then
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
  local port token
  read -r _ port token <<<"$line"
  url="http://127.0.0.1:${port}/?token=${token}"
}

# The record views start signed in; the account views start with nobody signed in, on a mock of
# their own, and read the codes from its output.
start_mock "$ENGRAM_SCREENSHOT_DIR/mock_api.log"
page_url="$url"
account_log="$ENGRAM_SCREENSHOT_DIR/mock_api_accounts.log"
start_mock "$account_log" MOCK_SIGNED_OUT=1
account_url="$url"

status=0
ENGRAM_PAGE_URL="$page_url" node --test --test-reporter=spec page.test.mjs || status=1
ENGRAM_PAGE_URL="$account_url" ENGRAM_CODE_LOG="$account_log" \
  node --test --test-reporter=spec account.test.mjs || status=1
exit "$status"
