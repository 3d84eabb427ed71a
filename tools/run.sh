#!/usr/bin/env bash
# A demo under build/run (the user's own configuration is never touched):
# the local service emulator with a demo account, and a sync worker that
# keeps the demo folder build/run/sync in step with it.
#
#   tools/run.sh                   installs what is missing, builds what the
#                                  demo runs (not the tests) and starts it;
#                                  Ctrl-C stops the worker and the emulator
#   tools/run.sh monitor [second]  the status monitor of the running demo's
#                                  client (or of the second one)
#   tools/run.sh second            a second client of the demo account, kept in
#                                  step in build/run/second/sync; Ctrl-C stops it
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
run=$root/build/run
bin=$root/build/bin
email=demo@example.org
step() { printf '== %s\n' "$*"; }

usage() {
  echo "usage:" >&2
  sed -n '6,12s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

# The running demo's environment (emulator address, test CA), or a sentence.
demo_env() {
  if [ ! -s "$run/demo.env" ] || [ ! -s "$run/service/ready.json" ]; then
    echo "run.sh: no demo is running (start it with tools/run.sh)" >&2
    exit 1
  fi
  # shellcheck disable=SC1091
  . "$run/demo.env"
}

# The client environment of a device whose files live under $1.
client_env() {
  export ZELVO_CONF_DIR=$1/conf ZELVO_LOG_DIR=$1/logs XDG_DATA_HOME=$1/data
}

# Where a worker's log really goes: the engine writes no log file for a log
# folder under /tmp, only standard error (which the script keeps in $2).
log_of() {
  case $ZELVO_LOG_DIR in
    /tmp*) echo "$2 (its standard error: the engine writes no log file under /tmp)" ;;
    *) echo "$ZELVO_LOG_DIR/$1.log" ;;
  esac
}

# A configuration of a new device of the demo account made by the fixture
# $2, as the setup wizard would leave it, with its sync folder $1; the
# fixture's answer stays in $1/../device.json.
seed_client() {
  local folder=$1 probe=$bin/zelvo-probe answer=$1/../device.json
  mkdir -p "$folder" "$XDG_DATA_HOME"
  $probe init >/dev/null 2>&1
  /usr/bin/python3 tools/service/ctl.py --ready "$run/service/ready.json" POST "$2" "{\"email\": \"$email\"}" >"$answer"
  /usr/bin/python3 -c 'import json, sys; [print(k, v) for k, v in json.load(open(sys.argv[1]))["prefs"].items()]' \
    "$answer" | while read -r name value; do $probe opt-set "$name" "$value" >/dev/null; done
  $probe opt-set sharedfolder "$folder" >/dev/null
  $probe opt-set bgscaninterval 10 >/dev/null
  $probe opt-set stableinterval 2 >/dev/null
  $probe opt-set isready 1 >/dev/null
}

case "${1:-}" in
  "") ;;
  monitor)
    [ $# -le 2 ] || usage
    demo_env
    home=$run
    case "${2:-}" in
      "") ;;
      second) home=$run/second ;;
      *) usage ;;
    esac
    client_env "$home"
    exec "$bin/zelvo-worker.exe" readshm.exe
    ;;
  second)
    [ $# -eq 1 ] || usage
    demo_env
    home=$run/second
    if [ -e "$home" ]; then
      echo "run.sh: $home exists: a second client ran already (a new demo starts afresh)" >&2
      exit 1
    fi
    client_env "$home"
    step "a second device of $email in $home"
    seed_client "$home/sync" /_admin/fixture/device
    "$bin/zelvo-worker.exe" zelvo-worker.exe >"$home/worker.out" 2>&1 &
    worker=$!
    trap 'kill $worker 2>/dev/null || true' EXIT
    # Ctrl-C reaches the script, not its background worker: end the wait.
    trap 'exit 130' INT TERM
    echo "second folder: $home/sync"
    echo "its log:       $(log_of zelvo-worker "$home/worker.out")"
    echo "its monitor:   tools/run.sh monitor second"
    echo "Ctrl-C stops this client."
    wait $worker
    exit
    ;;
  -h | --help | help) usage ;;
  *) usage ;;
esac

step "packages (tools/install-deps.sh)"
bash tools/install-deps.sh
step "configure (build/)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The worker, the probe that seeds the configuration and the template
# databases: the tests and benchmarks build with tools/test.sh.
step "build zelvo-worker.exe, zelvo-probe and the templates"
cmake --build build -j"$(nproc)" --target zelvo-worker.exe zelvo-probe zelvo_resources
rm -rf "$run"
mkdir -p "$run/sync"
client_env "$run"

step "emulator (build/run/service)"
sh tools/service/mkcerts.sh "$run/certs"
/usr/bin/python3 tools/service/zelvo_service.py --dir "$run/service" --certs "$run/certs" \
  --lifetime 86400 --parent-pid $$ >"$run/service.out" 2>&1 &
svc=$!
worker=
trap 'kill $worker $svc 2>/dev/null || true; rm -f "$run/demo.env"' EXIT
# Ctrl-C reaches the script, not its background children: end the wait.
trap 'exit 130' INT TERM
ready=$run/service/ready.json
for _ in $(seq 300); do [ -s "$ready" ] && break; sleep 0.1; done
if [ ! -s "$ready" ]; then
  echo "run.sh: the emulator did not start; its output is in $run/service.out" >&2
  exit 1
fi

# Its address and test CA, kept for the monitor and the second client.
/usr/bin/python3 - "$ready" >"$run/demo.env" <<'PY'
import json, shlex, sys
r = json.load(open(sys.argv[1]))
for k, v in {**r["env"], "ZELVO_CAINFO": r["ca"]}.items():
    print(f"export {k}={shlex.quote(v)}")
PY
# shellcheck disable=SC1091
. "$run/demo.env"

step "demo account $email and this device's configuration (build/run/conf)"
seed_client "$run/sync" /_admin/fixture/account
# Another device of the account, for changes made on the service side: the
# demo's own device would not receive its own changes.
other=$(/usr/bin/python3 tools/service/ctl.py --ready "$ready" POST /_admin/fixture/device "{\"email\": \"$email\"}" \
  | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["device_id"])')
rootid=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["prefs"]["rootsyncid"])' \
  "$run/device.json")

step "sync worker"
"$bin/zelvo-worker.exe" zelvo-worker.exe >"$run/worker.out" 2>&1 &
worker=$!
cat <<EOF

demo folder:  $run/sync (kept in step with the emulator's demo account)
worker log:   $(log_of zelvo-worker "$run/worker.out")
monitor:      tools/run.sh monitor
second client: tools/run.sh second
the account at the emulator:
  tools/service/ctl.py --ready $ready GET '/_admin/tree?email=$email&plain=1'
a file made on the service side (by device $other), which comes down into the folder:
  tools/service/ctl.py --ready $ready POST /_admin/fixture/file '{"email": "$email", "parent": $rootid, "name": "hello.txt", "content_b64": "aGVsbG8K", "device_id": $other}'
Ctrl-C stops the worker and the emulator.
EOF
wait $worker
