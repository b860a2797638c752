#!/usr/bin/env bash
# Installs what is missing, builds Engram and its account server, and starts both: the account
# server on 127.0.0.1:5180 (data in $XDG_DATA_HOME/engram-server, else
# ~/.local/share/engram-server), unless one already listens there, then Engram, whose default
# account server is that address. Without an e-mail key the account server prints each sign-up
# code here. On a desktop session (DISPLAY or WAYLAND_DISPLAY set) Engram opens its own window
# with the page in it; closing the window stops both. Without a display, or with --headless,
# Engram runs headless and prints the page's URL with its token. Ctrl+C stops both. Arguments
# are passed on to engram (see engram --help).
set -euo pipefail
cd "$(dirname "$0")/.."
ENGRAM_BROWSER_TESTS=0 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target engram engram-server

server_host=127.0.0.1
server_port=5180
listening() { (exec 3<>"/dev/tcp/$server_host/$server_port") 2>/dev/null; }

server_pid=""
engram_pid=""
stop_both() {
  trap - EXIT INT TERM
  [[ -n "$engram_pid" ]] && kill -TERM "$engram_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill -TERM "$server_pid" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop_both EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if listening; then
  echo "Using the account server that already listens on $server_host:$server_port."
else
  build/server/engram-server --listen "$server_host:$server_port" \
    --data-dir "${XDG_DATA_HOME:-$HOME/.local/share}/engram-server" &
  server_pid=$!
  for _ in $(seq 1 100); do
    listening && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      server_pid=""
      echo "engram-server did not start (is $server_host:$server_port taken?)" >&2
      exit 1
    fi
    sleep 0.1
  done
  listening || { echo "engram-server does not answer on $server_host:$server_port" >&2; exit 1; }
fi

build/src/engram "$@" &
engram_pid=$!
status=0
wait "$engram_pid" || status=$?
engram_pid=""
exit "$status"
