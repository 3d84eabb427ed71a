#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   tools/test.sh [CTEST ARGS]       the normal build in build/
#   tools/test.sh --sanitize [ARGS]  clang with AddressSanitizer, UndefinedBehavior-
#                                    Sanitizer and LeakSanitizer in build-asan/, the
#                                    whole suite; the fuzz targets are libFuzzer
#                                    programs there (tools/fuzz.sh runs them)
#   tools/test.sh --tsan [ARGS]      clang with ThreadSanitizer in build-tsan/, the
#                                    tests labelled `threads`
set -euo pipefail
cd "$(dirname "$0")/.."
mode=plain
case "${1:-}" in
  --sanitize) mode=asan; shift ;;
  --tsan) mode=tsan; shift ;;
esac
bash tools/install-deps.sh
jobs="$(nproc)"
case "$mode" in
  plain)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"$jobs"
    cd build
    ctest --output-on-failure -j"$jobs" "$@"
    ;;
  asan)
    CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=address \
      -DZELVO_FUZZ=ON -DZELVO_BENCH=OFF >/dev/null
    cmake --build build-asan -j"$jobs"
    cd build-asan
    # Any report fails the test that caused it; suppressions cover only
    # third-party libraries (tools/sanitizers/).
    export ASAN_OPTIONS="detect_leaks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$PWD/../tools/sanitizers/lsan.supp:print_suppressions=0"
    ctest --output-on-failure -j"$jobs" "$@"
    ;;
  tsan)
    CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=thread \
      -DZELVO_BENCH=OFF >/dev/null
    cmake --build build-tsan -j"$jobs"
    cd build-tsan
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/../tools/sanitizers/tsan.supp"
    ctest --output-on-failure -j"$jobs" -L threads "$@"
    ;;
esac
