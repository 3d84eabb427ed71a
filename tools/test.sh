#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   tools/test.sh [CTEST ARGS]       the normal build in build/
#   tools/test.sh --sanitize [ARGS]  clang with AddressSanitizer, UndefinedBehavior-
#                                    Sanitizer and LeakSanitizer in build-asan/, the
#                                    whole suite; the fuzz targets are libFuzzer
#                                    programs there (tools/fuzz.sh runs them)
#   tools/test.sh --tsan [ARGS]      clang with ThreadSanitizer in build-tsan/, the
#                                    tests labelled `threads`
#   tools/test.sh --busy [ARGS]      the normal build, then the normal suite as a
#                                    small, busy machine runs it: pinned to two CPUs
#                                    (ZELVO_BUSY_CPUS, default 0,1) that stress-ng
#                                    keeps loaded; the failing tests are listed
# ZELVO_BUILD_ONLY=1 stops after the build (CI times the two apart).
# ZELVO_CI_BUILD=1 (set by .ci/run) leaves out what no test uses: the
# benchmarks are not built (no test runs them) and the debug information
# is the line tables alone (what the sanitizers' reports read).
# Most tests wait for processes (the emulator, workers, probes), so ctest runs
# three per CPU; a test that fails only when its machine is slow waits for a
# fixed time instead of for what it can observe, and is to be mended.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=plain
busy=0
case "${1:-}" in
  --sanitize) mode=asan; shift ;;
  --tsan) mode=tsan; shift ;;
  --busy) busy=1; shift ;;
esac
bash tools/install-deps.sh
jobs="$(nproc)"
tjobs=$((jobs * 3))
# Given on every configure, so that a tree keeps to the mode it is run in.
bench=ON
debuginfo=full
if [ "${ZELVO_CI_BUILD:-0}" = 1 ]; then
  bench=OFF
  debuginfo=lines
fi
case "$mode" in
  plain)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BENCH="$bench" -DZELVO_DEBUG_INFO="$debuginfo" >/dev/null
    cmake --build build -j"$jobs"
    [ "${ZELVO_BUILD_ONLY:-0}" = 1 ] && exit 0
    cd build
    if [ "$busy" = 1 ]; then
      exec bash ../tools/busy.sh "$@"
    fi
    ctest --output-on-failure -j"$tjobs" "$@"
    ;;
  asan)
    CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=address \
      -DZELVO_FUZZ=ON -DZELVO_BENCH=OFF -DZELVO_DEBUG_INFO="$debuginfo" >/dev/null
    cmake --build build-asan -j"$jobs"
    [ "${ZELVO_BUILD_ONLY:-0}" = 1 ] && exit 0
    cd build-asan
    # Any report fails the test that caused it; suppressions cover only
    # third-party libraries (tools/sanitizers/).
    export ASAN_OPTIONS="detect_leaks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$PWD/../tools/sanitizers/lsan.supp:print_suppressions=0"
    ctest --output-on-failure -j"$tjobs" "$@"
    ;;
  tsan)
    CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=thread \
      -DZELVO_BENCH=OFF -DZELVO_DEBUG_INFO="$debuginfo" >/dev/null
    cmake --build build-tsan -j"$jobs"
    [ "${ZELVO_BUILD_ONLY:-0}" = 1 ] && exit 0
    cd build-tsan
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/../tools/sanitizers/tsan.supp"
    ctest --output-on-failure -j"$tjobs" -L threads "$@"
    ;;
esac
