#!/usr/bin/env bash
# Sets everything up, builds everything and starts a demo under build/run
# (the user's own configuration is never touched): the local service
# emulator with a demo account, and a sync worker that keeps the demo folder
# build/run/sync in step with it. Files put into the folder are uploaded
# (the watcher reports them at once); Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
run=$PWD/build/run
rm -rf "$run"
mkdir -p "$run/sync"
export ZELVO_CONF_DIR=$run/conf ZELVO_LOG_DIR=$run/logs XDG_DATA_HOME=$run/data
probe=build/bin/zelvo-probe

# The emulator, until this script ends.
sh tools/service/mkcerts.sh "$run/certs"
/usr/bin/python3 tools/service/zelvo_service.py --dir "$run/service" --certs "$run/certs" \
  --lifetime 86400 --parent-pid $$ >"$run/service.out" 2>&1 &
svc=$!
worker=
trap 'kill $worker $svc 2>/dev/null || true' EXIT
for _ in $(seq 300); do [ -s "$run/service/ready.json" ] && break; sleep 0.1; done
ready=$run/service/ready.json

# Its address and test CA, then the configuration of a device of the demo
# account, as the setup wizard would leave it.
eval "$(/usr/bin/python3 - "$ready" <<'PY'
import json, shlex, sys
r = json.load(open(sys.argv[1]))
for k, v in {**r["env"], "ZELVO_CAINFO": r["ca"]}.items():
    print(f"export {k}={shlex.quote(v)}")
PY
)"
$probe init >/dev/null 2>&1
/usr/bin/python3 tools/service/ctl.py --ready "$ready" POST /_admin/fixture/account '{"email": "demo@example.org"}' \
  | /usr/bin/python3 -c 'import json, sys; [print(k, v) for k, v in json.load(sys.stdin)["prefs"].items()]' \
  | while read -r name value; do $probe opt-set "$name" "$value" >/dev/null; done
$probe opt-set sharedfolder "$run/sync" >/dev/null
$probe opt-set bgscaninterval 10 >/dev/null
$probe opt-set stableinterval 2 >/dev/null
$probe opt-set isready 1 >/dev/null

build/bin/zelvo-worker.exe zelvo-worker.exe >"$run/worker.out" 2>&1 &
worker=$!
echo "demo folder: $run/sync (kept in step with the emulator's demo account)"
echo "worker log:  $ZELVO_LOG_DIR/zelvo-worker.log"
echo "the account at the emulator: tools/service/ctl.py --ready $ready GET '/_admin/tree?email=demo@example.org&plain=1'"
echo "Ctrl-C stops the worker and the emulator."
wait $worker
