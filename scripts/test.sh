#!/usr/bin/env bash
# Installs what is missing, builds Engram and runs every test: a plain build first, then the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the parser fuzzers,
# then the concurrency tests under ThreadSanitizer. ENGRAM_SKIP_SANITIZERS=1 skips all
# sanitizer steps, ENGRAM_SKIP_TSAN=1 the last one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Every C++ file is kept as .clang-format lays it out.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror
fi

jobs=$(nproc)
# Most tests wait on sockets, child processes and timers rather than compute: twice as many
# run at once as there are cores.
test_jobs=$((2 * jobs))
# Every build treats a warning as an error.
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# The page's browser test drives Debian's Chromium through playwright-core from npm. On CI
# (CI=true) it must run: a failed install stops here, and a skipped browser test fails.
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  if ! (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error); then
    if [ "${CI:-}" = true ]; then
      echo "error: npm install failed; the browser tests cannot run" >&2
      exit 1
    fi
    echo "warning: npm install failed; the browser test will be skipped" >&2
  fi
fi
# Optimised lightly and without debug info: the tests' build, not the one to ship or measure. It
# builds every target the default build makes, the benchmarks included, so that none can rot
# unseen; the sanitizer builds below leave the benchmarks out.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
  "$werror" >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$test_jobs" --timeout 600

# Tests whose subject is volume run in the plain build only: each moves files or bodies of 12 to
# 16 MiB through the JSON parser dozens of times, which under a sanitizer takes minutes; the same
# code runs under the sanitizers on smaller entries in the other sync and proxy tests.
volume_list=(
  SyncServerTest.LargeFilesArePagedOneReplyBudgetAtATime
  SyncServerTest.FilesOverTheirLimitAreRefusedAndFilesOverTheQuotaAreNamed
  SyncServiceTest.LargeRecordsAreSpreadOverRoundsWithinTheirBudget
  SyncFilesTest.LargeFilesTravelOnePerRoundWithinTheBudget
  AiProxyTest.LargeBodiesUpToTheLimitPassAndLargerOnesAre413
)
volume_tests="^($(IFS='|'; echo "${volume_list[*]}"))\$"

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, built with clang (it
# builds this tree faster than g++ and gives the libFuzzer targets); first a short bounded run
# of the parser fuzzers from that build. Unoptimized: the sanitizers find as much at -O0 (the
# plain build covers the optimizer), the build takes half the time and the tests a sixth more.
if [ "${ENGRAM_SKIP_SANITIZERS:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENGRAM_SANITIZE=ON \
    -DENGRAM_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" "$werror" >/dev/null
  cmake --build build-asan -j "$jobs"
  FUZZ_BUILD_DIR=build-asan FUZZ_SECONDS=${FUZZ_SECONDS:-5} scripts/fuzz.sh
  # The browser test already ran against the plain build; here it would only test Chromium again.
  ENGRAM_SKIP_BROWSER_TEST=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$test_jobs" --timeout 900 \
    -E "$volume_tests"
fi

# The tests of the lowest folders where threads meet (executor, timers, cancellation, the
# SQLite write lock, the account server under load) under ThreadSanitizer;
# only those test binaries and the libraries they stand on are built, which keeps this step
# small. Suppressed there: GLib's own threads.
if [ "${ENGRAM_SKIP_SANITIZERS:-0}" != 1 ] && [ "${ENGRAM_SKIP_TSAN:-0}" != 1 ]; then
  tsan_folders=(util storage server)  # each test's label is its folder
  tsan_targets=()
  for folder in "${tsan_folders[@]}"; do tsan_targets+=("engram_${folder}_tests"); done
  # Optimized lightly, unlike the other sanitizer build: unoptimized, these tests take twice as
  # long under ThreadSanitizer as the build saves.
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENGRAM_TSAN=ON \
    -DENGRAM_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "$werror" >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" --timeout 900 \
    -L "^($(IFS='|'; echo "${tsan_folders[*]}"))\$" -E "$volume_tests"
fi
