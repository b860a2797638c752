#!/usr/bin/env bash
# Runs a command on a private session bus with a freshly unlocked GNOME keyring in a temporary
# home, so the Secret Service store can be tested for real. Exit 77 (skipped) without the tools.
set -euo pipefail
command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon >/dev/null 2>&1 || {
  echo "dbus-run-session or gnome-keyring-daemon missing" >&2
  exit 77
}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home XDG_CONFIG_HOME=$home/config
# The keyring daemon ends with the bus when the command has finished.
exec dbus-run-session -- sh -c 'printf "test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
