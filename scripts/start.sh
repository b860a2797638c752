#!/usr/bin/env bash
# Starts the account server and Engram from a build folder (scripts/run.sh builds it first): the
# account server on $ENGRAM_SERVER_HOST:$ENGRAM_SERVER_PORT (127.0.0.1:5180; data in
# $ENGRAM_SERVER_DATA_DIR, else $XDG_DATA_HOME/engram-server or ~/.local/share/engram-server),
# unless an engram-server of this user already listens there, then Engram with the arguments
# given. Anything else on that port (it would receive every password) stops the script with what
# holds the port. Ctrl+C (or TERM) stops both, and the script then ends with status 0, as Engram
# does on a stop; otherwise it ends with Engram's status. ENGRAM_BUILD_DIR names the build folder
# (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${ENGRAM_BUILD_DIR:-build}"

server_host="${ENGRAM_SERVER_HOST:-127.0.0.1}"
server_port="${ENGRAM_SERVER_PORT:-5180}"
server_data="${ENGRAM_SERVER_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/engram-server}"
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
# Ends what this script started and waits for it. Either may be gone already (Ctrl+C reaches
# every process of the terminal), which is no failure.
stop_both() {
  trap - EXIT INT TERM
  if [[ -n "$engram_pid" ]]; then kill -TERM "$engram_pid" 2>/dev/null || true; fi
  if [[ -n "$server_pid" ]]; then kill -TERM "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
}
trap stop_both EXIT
trap 'stop_both; exit 0' INT TERM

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
  "$build_dir/server/engram-server" --listen "$server_host:$server_port" --data-dir "$server_data" &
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

"$build_dir/src/engram" "$@" &
engram_pid=$!
status=0
wait "$engram_pid" || status=$?
engram_pid=""
exit "$status"
