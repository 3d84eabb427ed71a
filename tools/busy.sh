#!/usr/bin/env bash
# Runs the built suite (from the build tree: tools/test.sh --busy) as a small,
# busy machine would: pinned to two CPUs, ZELVO_BUSY_CPUS (default 0,1), with
# stress-ng keeping the same CPUs loaded for the whole run; ctest sees those
# two CPUs only and runs as many tests side by side as CI does there. Lists
# the failing tests at the end. Extra arguments go to ctest.
set -uo pipefail
cpus="${ZELVO_BUSY_CPUS:-0,1}"
command -v stress-ng >/dev/null || { echo "busy: stress-ng is not installed (tools/install-deps.sh)" >&2; exit 2; }
ncpu=$(taskset -c "$cpus" nproc)
stress-ng --cpu "$ncpu" --taskset "$cpus" --timeout 0 --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null' EXIT
start=$(date +%s)
log="busy-${cpus//,/_}.log"
taskset -c "$cpus" ctest --output-on-failure -j$((ncpu * 3)) "$@" >"$log" 2>&1
rc=$?
echo "busy: $(($(date +%s) - start)) s on CPUs $cpus with stress-ng; ctest exit $rc; log in $PWD/$log"
grep -E "tests passed|tests failed" "$log"
sed -n '/The following tests FAILED/,/^Errors/p' "$log"
exit $rc
