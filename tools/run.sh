#!/usr/bin/env bash
# Sets everything up, builds everything and starts the engine on a fresh
# configuration kept under build/run (so the user's own is never touched).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
run=$PWD/build/run
rm -rf "$run"
mkdir -p "$run"
export ZELVO_CONF_DIR=$run/conf ZELVO_LOG_DIR=$run/logs XDG_DATA_HOME=$run/data
# Start-up as a program does it: configuration from the templates, the
# three databases, the progress record; prints the start-up record.
build/bin/zelvo-probe init
build/bin/zelvo-probe dirs
build/bin/zelvo-probe log "engine started on a fresh configuration in $ZELVO_CONF_DIR"
echo "log file: $ZELVO_LOG_DIR/zelvo-probe.log"
