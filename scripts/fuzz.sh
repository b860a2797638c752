#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, then runs each target for a bounded time over its
# seed corpus. Exits non-zero when a target crashes; the crashing input is kept in
# build-fuzz/artifacts/. FUZZ_SECONDS sets the time per target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-10}
targets=(request_parser multipart)
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# FUZZ_BUILD_DIR names an existing clang build with the sanitizers (the test command's) to
# take the targets from instead of configuring build-fuzz.
build=${FUZZ_BUILD_DIR:-build-fuzz}
if [ -z "${FUZZ_BUILD_DIR:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENGRAM_BUILD_TESTS=OFF -DENGRAM_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fi
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  # New inputs go to a working copy; the seed corpus in the tree stays as it is.
  work=$build/corpus/$target
  mkdir -p "$work"
  # A target's dictionary of tokens, when it has one, steers the mutations.
  dict=()
  if [ -f "fuzz/$target.dict" ]; then dict=(-dict="fuzz/$target.dict"); fi
  echo "== $target: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
      -artifact_prefix="$build/artifacts/${target}-" "$work" "fuzz/corpus/$target"; then
    echo "== $target: crash (see $build/artifacts/)" >&2
    status=1
  fi
done
exit $status
