#!/usr/bin/env bash
# Installs the Debian 12 packages Engram needs to build, run and test.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git iproute2
  libsqlite3-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libboost1.81-dev libicu-dev libpcre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
  clang clang-format libclang-rt-14-dev
  libsecret-1-dev dbus gnome-keyring
  libwebkit2gtk-4.1-dev xvfb xauth
  libpulse-dev
)
if [ "${ENGRAM_BROWSER_TESTS:-1}" = 1 ]; then
  packages+=(chromium)
  # The machine image may ship Node.js from elsewhere; only add Debian's when none is there.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
