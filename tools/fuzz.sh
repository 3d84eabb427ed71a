#!/usr/bin/env bash
# Runs the fuzz targets (fuzz/) for a while each, in the sanitizer tree
# build-asan/ (made as tools/test.sh --sanitize makes it).
#   tools/fuzz.sh [TARGET|all] [SECONDS]     default: all, 60 seconds each
# Targets run side by side. Each starts from its seeds (made by
# the engine) and its regression inputs (fuzz/regress/TARGET/); the corpus
# grows in build-asan/fuzz/corpus/TARGET/. A finding is written to
# build-asan/fuzz/findings/TARGET/ and fails the run: add it to
# fuzz/regress/TARGET/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-all}"
seconds="${2:-60}"
root="$PWD"
tree="$root/build-asan"

if [ ! -f "$tree/CMakeCache.txt" ]; then
  bash tools/install-deps.sh
  CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=address \
    -DZELVO_FUZZ=ON -DZELVO_BENCH=OFF >/dev/null
fi
cmake --build "$tree" -j"$(nproc)" --target fuzz >/dev/null

if [ "$target" = all ]; then
  targets=$(sed -n 's/^zelvo_fuzz_target(\(.*\))$/\1/p' fuzz/CMakeLists.txt)
else
  targets="$target"
fi

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tools/sanitizers/lsan.supp:print_suppressions=0"

run_one() {
  local name="$1" exe="$tree/fuzz/fuzz_$1"
  local corpus="$tree/fuzz/corpus/$name" findings="$tree/fuzz/findings/$name" log="$tree/fuzz/$name.log"
  local regress=()
  [ -x "$exe" ] || { echo "fuzz $name: no such target" >&2; return 1; }
  mkdir -p "$corpus" "$findings"
  [ -d "$root/fuzz/regress/$name" ] && regress=("$root/fuzz/regress/$name")
  ZELVO_FUZZ_SEEDS="$corpus" "$exe"
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "${regress[@]}" >"$log" 2>&1; then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?') runs, no finding"
  else
    echo "fuzz $name: FINDING (log $log, inputs in $findings)"
    tail -40 "$log"
    return 1
  fi
}

# Side by side: the time limit is wall time, so the run takes SECONDS
# whatever the number of cores.
pids=()
failed=0
for name in $targets; do
  run_one "$name" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings above"
  exit 1
fi
echo "fuzz: ${#pids[@]} targets, no finding"
