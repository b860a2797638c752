#!/usr/bin/env bash
# Installs what is missing, builds Engram and its account server, and starts both: the account
# server on 127.0.0.1:5180 (data in $XDG_DATA_HOME/engram-server, else
# ~/.local/share/engram-server), unless an engram-server of this user already listens there,
# then Engram, whose default account server is that address. Anything else on that port (it
# would receive every password) stops the script with what holds the port. Without an e-mail key the account server prints each sign-up
# code here. On a desktop session (DISPLAY or WAYLAND_DISPLAY set) Engram opens its own window
# with the page in it; closing the window stops both. Without a display, or with --headless,
# Engram runs headless and prints the page's URL with its token. Ctrl+C stops both. Arguments
# are passed on to engram (see engram --help). The account server has AI (and speech-to-text)
# only when ENGRAM_SERVER_AI_BASE_URL and ENGRAM_SERVER_AI_KEY (ENGRAM_SERVER_ASR_URL, _KEY) are
# set in the environment; without them Engram uses its rules until an API key is saved in Settings.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/src/engram || ! -x build/server/engram-server ]]; then
  echo "First run: installing what is missing and building Engram and its account server; this takes several minutes."
fi
ENGRAM_BROWSER_TESTS=0 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target engram engram-server

server_host=127.0.0.1
server_port=5180
listening() { (exec 3<>"/dev/tcp/$server_host/$server_port") 2>/dev/null; }
# The process that listens on the port (ss names it only when it is ours to see, or we are root).
listener() { ss -Hltnp "sport = :$server_port" 2>/dev/null | head -n 1; }
# The pid of the listener when it is an engram-server run by this user; fails otherwise.
our_server_pid() {
  local pid exe
  pid=$(listener | sed -n 's/.*pid=\([0-9][0-9]*\).*/\1/p')
  [[ -n "$pid" ]] || return 1
  [[ "$(stat -c %u "/proc/$pid" 2>/dev/null)" == "$(id -u)" ]] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  exe=${exe% (deleted)}  # rebuilt while it runs
  [[ "$(basename "$exe")" == engram-server ]] || return 1
  echo "$pid"
}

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
  if pid=$(our_server_pid); then
    echo "Using the account server that already listens on $server_host:$server_port (engram-server, pid $pid)."
  else
    holder=$(listener)
    echo "Something that is not your engram-server listens on $server_host:$server_port; it would receive" \
      "every password sent to the account server, so Engram is not started." >&2
    echo "What holds the port: ${holder:-a process of another user (ss cannot name it)}" >&2
    exit 1
  fi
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
