#!/usr/bin/env bash
# The loopback server under wrk, beside nginx serving the same bytes on other loopback ports:
# the health route (gated JSON) and one static file of the page. Engram closes every
# connection after one answer, so nginx is measured twice:
#   nginx close  keep-alive off and wrk asking for Connection: close, so every request pays
#                its own TCP connection as with engram. This is the figure to compare: the
#                ratio column is engram's requests/s over it.
#   nginx k-a    keep-alive on, connections reused: what a server gains by not closing, shown
#                for scale only (engram answers one request per connection by design).
# Prints requests/s and latency percentiles of each.
#
#   bench/web_bench.sh [ENGRAM_URL]
#
# ENGRAM_URL: a running engram's page URL with its token (http://127.0.0.1:5174/?token=<hex>).
# Without it the script starts bench/web_server_bench_main from the build folder
# ($ENGRAM_BUILD_DIR, default <repo>/build; built when missing) on a temporary data directory.
#
# Settings (environment): WRK_THREADS (4), WRK_CONNECTIONS (64), WRK_DURATION (10s),
# STATIC_PATH (/index.html). wrk and nginx are installed with apt-get when missing.
# Not part of the test command: it takes a while and wants the machine to itself. Other load
# on the machine moves both servers' figures: read the ratio of one run, not figures of two.
# Target: engram at >= 0.80x nginx close's requests/s on both targets.
# Last seen (wrk 4 threads, 64 connections, 5 s; 8 cores shared with other work at a load of
# about 28, so only ratios of one run mean anything):
#   /api/health  engram 21.6k/s p99 25 ms, nginx close 14.4k/s: 1.50x (nginx k-a 87k/s)
#   /index.html  engram 20.0k/s p99 44 ms, nginx close 12.9k/s: 1.56x (nginx k-a 45k/s)
# The thread-per-connection server before the non-blocking one, same script, next run:
#   /api/health 19.2k/s 1.44x, /index.html 15.6k/s 1.15x.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
threads="${WRK_THREADS:-4}"
connections="${WRK_CONNECTIONS:-64}"
duration="${WRK_DURATION:-10s}"
static_path="${STATIC_PATH:-/index.html}"

need() {
  local missing=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [[ -x "/usr/sbin/$tool" ]] || missing+=("$tool")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  local sudo=()
  [[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
  echo "installing ${missing[*]} ..." >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
need wrk nginx curl python3
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

tmp="$(mktemp -d)"
engram_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n "$engram_pid" ]] && kill "$engram_pid" 2>/dev/null && wait "$engram_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- engram ----------------------------------------------------------------------------------
if [[ $# -ge 1 ]]; then
  url="$1"
  origin="$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(f"{p.scheme}://{p.netloc}/")' "$url")"
  token="$(python3 -c 'import sys, urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query).get("token", [""])[0])' "$url")"
  [[ -n "$token" ]] || { echo "the URL carries no token=... parameter" >&2; exit 2; }
else
  build="${ENGRAM_BUILD_DIR:-$repo/build}"
  server="$build/bench/web_server_bench_main"
  if [[ ! -x "$server" ]]; then
    [[ -f "$build/CMakeCache.txt" ]] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target web_server_bench_main >/dev/null
  fi
  "$server" >"$tmp/engram.out" 2>"$tmp/engram.err" &
  engram_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^engram ' "$tmp/engram.out" 2>/dev/null && break
    kill -0 "$engram_pid" 2>/dev/null || { cat "$tmp/engram.err" >&2; exit 1; }
    sleep 0.1
  done
  read -r _ origin token <"$tmp/engram.out"
fi
origin="${origin%/}"
token_header="X-Engram-Token: $token"

# ---- nginx with the same bytes -----------------------------------------------------------------
mkdir -p "$tmp/root$(dirname "$static_path")" "$tmp/logs"
health_body="$(curl -fsS -H "$token_header" "$origin/api/health")"
curl -fsS -o "$tmp/root$static_path" "$origin$static_path"
static_type="$(curl -fsS -o /dev/null -w '%{content_type}' "$origin$static_path")"
chmod -R a+rX "$tmp"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_port="$(free_port)"
nginx_ka_port="$(free_port)"
while [[ "$nginx_ka_port" == "$nginx_port" ]]; do nginx_ka_port="$(free_port)"; done
nginx_locations="
    root $tmp/root;
    location = /api/health {
      default_type \"application/json; charset=utf-8\";
      return 200 '$health_body';
    }
    location = $static_path {
      types { }
      default_type \"$static_type\";
    }"
cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  client_body_temp_path $tmp/client_body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    keepalive_timeout 0;
$nginx_locations
  }
  server {
    listen 127.0.0.1:$nginx_ka_port;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
$nginx_locations
  }
}
EOF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/logs/error.log" &
nginx_pid=$!
nginx_origin="http://127.0.0.1:$nginx_port"
nginx_ka_origin="http://127.0.0.1:$nginx_ka_port"
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "$nginx_origin/api/health" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$tmp/logs/error.log" >&2; exit 1; }
  sleep 0.1
done

# The two servers must answer the same bytes, or the comparison means nothing.
same() {
  cmp -s <(curl -fsS -H "$token_header" "$origin$1") <(curl -fsS "$nginx_origin$1") ||
    { echo "engram and nginx answer $1 differently" >&2; exit 1; }
}
same /api/health
same "$static_path"
cmp -s <(curl -fsS "$nginx_origin$static_path") <(curl -fsS "$nginx_ka_origin$static_path") ||
  { echo "the two nginx servers answer $static_path differently" >&2; exit 1; }

# ---- measure -----------------------------------------------------------------------------------
# wrk's output reduced to: requests/s p50 p75 p90 p99 errors. Every request asks for
# Connection: close unless keep_alive=1.
measure() {
  local out close=(-H "Connection: close")
  [[ "${keep_alive:-0}" == 1 ]] && close=()
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "${close[@]}" "${@:2}" "$1")"
  echo "$out" >>"$tmp/wrk.log"
  awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +75%/ { p75 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
    /Non-2xx or 3xx responses:/ { bad += $NF }
    /Socket errors:/ { gsub(",", ""); bad += $4 + $6 + $8 + $10 }
    END { printf "%s %s %s %s %s %d\n", rps, p50, p75, p90, p99, bad }' <<<"$out"
}

printf 'wrk: %s threads, %s connections, %s per run\n\n' "$threads" "$connections" "$duration"
row='%-16s %-12s %12s %10s %10s %10s %10s %7s %8s\n'
printf "$row" target server 'requests/s' p50 p75 p90 p99 errors ratio
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2fx" : "-"), a / b }'; }
for target in /api/health "$static_path"; do
  read -r e_rps e50 e75 e90 e99 e_bad < <(measure "$origin$target" -H "$token_header")
  read -r n_rps n50 n75 n90 n99 n_bad < <(measure "$nginx_origin$target")
  read -r k_rps k50 k75 k90 k99 k_bad < <(keep_alive=1 measure "$nginx_ka_origin$target")
  printf "$row" "$target" engram "$e_rps" "$e50" "$e75" "$e90" "$e99" "$e_bad" "$(ratio "$e_rps" "$n_rps")"
  printf "$row" "" 'nginx close' "$n_rps" "$n50" "$n75" "$n90" "$n99" "$n_bad" ""
  printf "$row" "" 'nginx k-a' "$k_rps" "$k50" "$k75" "$k90" "$k99" "$k_bad" "($(ratio "$e_rps" "$k_rps"))"
done
printf '\nratio = engram requests/s / nginx close requests/s: the figure to compare (target >= 0.80x).\n'
printf '(in brackets: over nginx with keep-alive, for scale only; engram closes every connection.)\n'
