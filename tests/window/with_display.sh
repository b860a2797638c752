#!/usr/bin/env bash
# Runs a window test program on a virtual X display. Exits 77 (skipped) when xvfb-run is
# missing; scripts/install-deps.sh installs it.
set -uo pipefail
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is missing (package xvfb; scripts/install-deps.sh installs it): window tests skipped"
  exit 77
fi
# WebKit runs its web process in a bubblewrap sandbox, which needs namespaces that some
# containers refuse; only there does the test run the web process unsandboxed. Engram itself
# never turns the sandbox off.
if ! bwrap --unshare-user-try --unshare-pid --unshare-ipc --unshare-uts --ro-bind / / true >/dev/null 2>&1; then
  echo "bubblewrap cannot make a sandbox here: the test's web process runs without it"
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
export NO_AT_BRIDGE=1  # no accessibility bus on a virtual display
# GTK, fontconfig and WebKit keep allocations for the life of the process, which LeakSanitizer
# would report at exit; the other sanitizer checks stay on.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$@"
