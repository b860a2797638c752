#!/usr/bin/env bash
# Installs what is missing, builds Engram and its account server, and starts both through
# scripts/start.sh: the account server on 127.0.0.1:5180 (data in $XDG_DATA_HOME/engram-server,
# else ~/.local/share/engram-server), unless an engram-server of this user already listens there,
# then Engram, whose default account server is that address. Anything else on that port (it
# would receive every password) stops the script with what holds the port. Without an e-mail key
# the account server prints each sign-up code here. On a desktop session (DISPLAY or
# WAYLAND_DISPLAY set) Engram opens its own window with the page in it; closing the window stops
# both. Without a display, or with --headless, Engram runs headless and prints the page's URL
# with its token. Ctrl+C stops both, and the script then ends with status 0. Arguments are
# passed on to engram (see engram --help). The account server has AI (and speech-to-text) only
# when ENGRAM_SERVER_AI_BASE_URL and ENGRAM_SERVER_AI_KEY (ENGRAM_SERVER_ASR_URL, _KEY) are set in
# the environment; without them Engram uses its rules until an API key is saved in Settings.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/src/engram || ! -x build/server/engram-server ]]; then
  echo "First run: installing what is missing and building Engram and its account server; this takes several minutes."
fi
ENGRAM_BROWSER_TESTS=0 scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target engram engram-server

exec scripts/start.sh "$@"
