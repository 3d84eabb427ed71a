#!/usr/bin/env bash
# A demo under build/run (the user's own configuration is never touched):
# the local service emulator with a demo account, and a sync worker that
# keeps the demo folder build/run/sync in step with it. On a display (DISPLAY
# or WAYLAND_DISPLAY set) the tray program runs too, and it starts and
# watches the worker and the refresh helper; without one the worker runs
# alone.
#
#   tools/run.sh                   installs what is missing, builds what the
#                                  demo runs (not the tests) and starts it;
#                                  Ctrl-C stops the tray, the worker and the
#                                  emulator
#   tools/run.sh monitor [second]  the status monitor of the running demo's
#                                  client (or of the second one)
#   tools/run.sh second            a second client of the demo account, kept in
#                                  step in build/run/second/sync; Ctrl-C stops it
#   tools/run.sh wizard            the tray program on a fresh configuration
#                                  with a home of its own (build/run/wizard):
#                                  its setup wizard, against the running demo,
#                                  with the demo account's email and password
#                                  for its login page; Ctrl-C stops it
#   tools/run.sh --help            this text
#
# Closing the terminal or ending the session stops the demo as Ctrl-C does.
# The status is 0 after Ctrl-C's or the tray's own ordinary end, not 0 when
# the tray program or the worker crashed.
#
# For the tests: ZELVO_RUN_DIR puts the demo elsewhere than build/run, and
# ZELVO_RUN_PREBUILT=1 skips the packages and the build (the programs of
# $ZELVO_BUILD_DIR/bin, else build/bin, are used as they are).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${ZELVO_BUILD_DIR:-$root/build}
run=${ZELVO_RUN_DIR:-$build/run}
bin=$build/bin
email=demo@example.org
step() { printf '== %s\n' "$*"; }

# The usage: on standard output with status 0 when asked for, else on
# standard error with status 2.
usage() {
  local status=${1:-2}
  {
    echo "usage:"
    sed -n '/^#   tools\/run.sh /,/^#$/s/^# \{0,1\}//p' "$0"
  } >&$((status == 0 ? 1 : 2))
  exit "$status"
}

# The running demo's environment (emulator address, test CA), or a sentence.
# The emulator must answer: files a demo killed outright left are no demo.
demo_env() {
  if [ ! -s "$run/demo.env" ] || [ ! -s "$run/service/ready.json" ] ||
    ! /usr/bin/python3 tools/service/ctl.py --ready "$run/service/ready.json" GET /_admin/ready >/dev/null 2>&1; then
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
  # The logs show file names as they are (blurred by default; README).
  $probe opt-set blurlogs 0 >/dev/null
  $probe opt-set isready 1 >/dev/null
  # What the tray program starts, by the names of build/bin's programs (it
  # looks for them next to itself): the worker and the refresh helper are
  # both zelvo-worker.exe, under their own names.
  $probe opt-set helpercmd zelvo-worker.exe >/dev/null
  $probe opt-set workercmd zelvo-worker.exe >/dev/null
  $probe opt-set refreshcmd zelvo-refresh.exe >/dev/null
}

# Whether the desktop can show the tray program's icon: a StatusNotifierItem
# watcher on the session bus, or an XEmbed system tray (the owner of the
# selection _NET_SYSTEM_TRAY_S<screen>) on the X display.
tray_host() {
  local owned
  owned=$(gdbus call --session --timeout 5 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null || true)
  [ "$owned" = "(true,)" ] && return 0
  [ -n "${DISPLAY:-}" ] || return 1
  /usr/bin/python3 - <<'PY' 2>/dev/null
import ctypes, ctypes.util, sys
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultScreen.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit(1)
name = b"_NET_SYSTEM_TRAY_S%d" % x.XDefaultScreen(dpy)
sys.exit(0 if x.XGetSelectionOwner(dpy, x.XInternAtom(dpy, name, 0)) else 1)
PY
}

# One line when the desktop has no system tray (the tray program then runs
# without an icon and says so too).
tell_tray_host() {
  tray_host && return 0
  echo "run.sh: no system tray was found: the tray program runs without an icon. Install or start one:" \
    "on GNOME the AppIndicator extension (Debian: gnome-shell-extension-appindicator, then log in again)," \
    "on another X11 desktop a panel with a system tray (for example: trayer &)" >&2
}

# The tray's helpers: the worker and the refresh helper, each the leader of
# a session of its own (which Ctrl-C does not reach), noted while the tray
# runs, so that they are found even when the tray ended by itself.
taskbar_kids=
note_taskbar_kids() {
  # shellcheck disable=SC2046,SC2086
  taskbar_kids=$(printf '%s\n' $taskbar_kids $(pgrep -P "$taskbar" || true) | sort -un | tr '\n' ' ')
}

# Ends the tray program with all it started: the tray is stopped first, so it
# starts nothing new meanwhile; then its helpers, those it noted and the
# holders of the worker's and refresh helper's locks, as long as they are
# still build/bin's zelvo-worker.exe (a noted process id may have gone to
# another program since).
# shellcheck disable=SC2317  # run from the EXIT trap
stop_taskbar() {
  local kids k alive helper
  [ -n "${taskbar:-}" ] || return 0
  if kill -STOP "$taskbar" 2>/dev/null; then
    note_taskbar_kids
    kill -TERM "$taskbar" 2>/dev/null || true
    kill -CONT "$taskbar" 2>/dev/null || true
  fi
  helper=$(readlink -f "$bin/zelvo-worker.exe")
  kids=
  for k in $taskbar_kids $(fuser "$ZELVO_LOG_DIR/worker.lock" "$ZELVO_LOG_DIR/refresh.lock" 2>/dev/null || true); do
    [ "$(readlink "/proc/$k/exe" 2>/dev/null)" = "$helper" ] && kids="$kids $k"
  done
  for k in $kids; do
    kill -TERM -- "-$k" 2>/dev/null || kill -TERM "$k" 2>/dev/null || true
  done
  # They end within a few seconds; what does not is stopped hard.
  for _ in $(seq 100); do
    alive=
    for k in $taskbar $kids; do kill -0 "$k" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  if [ -n "$alive" ]; then
    for k in $kids; do kill -KILL -- "-$k" 2>/dev/null || kill -KILL "$k" 2>/dev/null || true; done
    kill -KILL "$taskbar" 2>/dev/null || true
  fi
  taskbar=
}

# Waits while the tray program runs, noting its helpers once a second.
watch_taskbar() {
  while kill -0 "$taskbar" 2>/dev/null; do
    note_taskbar_kids
    sleep 1 &
    wait $! || true
  done
}

# The end of a tray program that ended by itself ($1: its output): the
# script ends too, with the tray's status when it crashed, 1 when the worker
# it started crashed meanwhile (the tray logs every end of its worker that
# it did not cause itself), else 0.
taskbar_ended() {
  local rc=0 out=$1 ends
  wait "$taskbar" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "run.sh: the tray program ended with status $rc: it crashed (its output: $out); the demo stops" >&2
    exit "$rc"
  fi
  echo "run.sh: the tray program ended (its output: $out); the demo stops" >&2
  ends=$(cat "$out" "$ZELVO_LOG_DIR/zelvo-taskbar.log" 2>/dev/null |
    grep -oE 'the worker [0-9]+ ended \(-?[0-9]+\)' | grep -v '(0)$' | sort -u || true)
  if [ -n "$ends" ]; then
    echo "run.sh: the worker crashed meanwhile ($(echo "$ends" | head -1)); see its log" >&2
    exit 1
  fi
  exit 0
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
    # Ctrl-C, a hang-up or the session's end reaches the script, not its
    # background worker: end the wait.
    trap 'exit 130' INT
    trap 'exit 129' HUP
    trap 'exit 143' TERM
    echo "second folder: $home/sync"
    echo "its log:       $(log_of zelvo-worker "$home/worker.out")"
    echo "its monitor:   tools/run.sh monitor second"
    echo "Ctrl-C stops this client."
    rc=0
    wait $worker || rc=$?
    [ "$rc" -eq 0 ] || echo "run.sh: the worker ended with status $rc: it crashed (its log: $(log_of zelvo-worker "$home/worker.out"))" >&2
    exit "$rc"
    ;;
  wizard)
    [ $# -eq 1 ] || usage
    demo_env
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      echo "run.sh: the setup wizard is a window: it needs a display (DISPLAY or WAYLAND_DISPLAY)" >&2
      exit 1
    fi
    if [ ! -x "$bin/zelvo-taskbar.exe" ]; then
      echo "run.sh: $bin/zelvo-taskbar.exe is missing: start the demo on a display first" >&2
      exit 1
    fi
    home=$run/wizard
    # One wizard at a time; a new one starts afresh.
    exec 9>"$run/wizard.lock"
    if ! flock -n 9; then
      echo "run.sh: a wizard of this demo runs already" >&2
      exit 1
    fi
    rm -rf "$home"
    mkdir -p "$home/home"
    client_env "$home"
    # The wizard's autostart entry, bookmark and install log go into this
    # home, not the user's; the X server is still reached through the
    # user's authority file.
    export XAUTHORITY=${XAUTHORITY:-${HOME:-/nonexistent}/.Xauthority}
    export HOME=$home/home XDG_CONFIG_HOME=$home/home/.config XDG_CACHE_HOME=$home/home/.cache \
      XDG_STATE_HOME=$home/home/.local/state
    password=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["password"])' \
      "$run/device.json")
    step "the tray program on a fresh configuration in $home"
    tell_tray_host
    "$bin/zelvo-taskbar.exe" >"$home/taskbar.out" 2>&1 &
    taskbar=$!
    trap 'trap "" HUP INT TERM; set +eu; stop_taskbar' EXIT
    trap 'exit 130' INT
    trap 'exit 129' HUP
    trap 'exit 143' TERM
    cat <<EOF

the setup wizard opens; on its login page:
  email:    $email
  password: $password
its home:     $home/home (the sync folder it proposes is there)
its output:   $home/taskbar.out
Ctrl-C stops it.
EOF
    watch_taskbar
    taskbar_ended "$home/taskbar.out"
    ;;
  -h | --help | help) usage 0 ;;
  *) usage ;;
esac

# The tray program needs a display; without one the worker runs alone.
tray=
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  tray=1
fi
# The worker, the probe that seeds the configuration, the template databases
# and, when it will run, the tray program: the tests and benchmarks build
# with tools/test.sh.
targets=(zelvo-worker.exe zelvo-probe zelvo_resources)
[ -z "$tray" ] || targets+=(zelvo-taskbar.exe)
if [ "${ZELVO_RUN_PREBUILT:-}" = 1 ]; then
  step "no packages and no build (ZELVO_RUN_PREBUILT=1): the programs of $bin"
else
  step "packages (tools/install-deps.sh)"
  bash tools/install-deps.sh
  step "configure ($build)"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  step "build ${targets[*]}"
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
fi
# A folder named by ZELVO_RUN_DIR goes only when a demo made it (or it is empty).
if [ -n "${ZELVO_RUN_DIR:-}" ] && [ -d "$run" ] && [ ! -e "$run/device.json" ] && [ -n "$(ls -A "$run")" ]; then
  echo "run.sh: $run holds files of no demo: choose another ZELVO_RUN_DIR" >&2
  exit 1
fi
rm -rf "$run"
mkdir -p "$run/sync"
client_env "$run"

step "emulator ($run/service)"
sh tools/service/mkcerts.sh "$run/certs"
/usr/bin/python3 tools/service/zelvo_service.py --dir "$run/service" --certs "$run/certs" \
  --lifetime 86400 --parent-pid $$ >"$run/service.out" 2>&1 &
svc=$!
worker=
taskbar=
# The cleanup runs to its end: a second signal meanwhile (a hang-up reaches
# every process of the group, and may come twice) would end the script in
# the middle of it, the demo's file and processes left behind.
trap 'trap "" HUP INT TERM; set +eu; stop_taskbar; kill $worker $svc 2>/dev/null; rm -f "$run/demo.env"' EXIT
# Ctrl-C, a hang-up (the terminal closed) or the session's end reaches the
# script (the helpers lead sessions of their own): end the wait, and the
# demo with it.
trap 'exit 130' INT
trap 'exit 129' HUP
trap 'exit 143' TERM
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

step "demo account $email and this device's configuration ($run/conf)"
seed_client "$run/sync" /_admin/fixture/account
# Another device of the account, for changes made on the service side: the
# demo's own device would not receive its own changes.
other=$(/usr/bin/python3 tools/service/ctl.py --ready "$ready" POST /_admin/fixture/device "{\"email\": \"$email\"}" \
  | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["device_id"])')
rootid=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["prefs"]["rootsyncid"])' \
  "$run/device.json")

if [ -n "$tray" ]; then
  step "tray program (it starts the sync worker and the refresh helper)"
  tell_tray_host
  "$bin/zelvo-taskbar.exe" >"$run/taskbar.out" 2>&1 &
  taskbar=$!
  what="the tray program, its worker and the emulator"
  logs="tray log:     $(log_of zelvo-taskbar "$run/taskbar.out")
worker log:   $(log_of zelvo-worker "$run/taskbar.out")"
else
  step "sync worker (no tray program: neither DISPLAY nor WAYLAND_DISPLAY is set)"
  "$bin/zelvo-worker.exe" zelvo-worker.exe >"$run/worker.out" 2>&1 &
  worker=$!
  what="the worker and the emulator"
  logs="worker log:   $(log_of zelvo-worker "$run/worker.out")"
fi
cat <<EOF

demo folder:  $run/sync (kept in step with the emulator's demo account)
$logs
monitor:      tools/run.sh monitor
second client: tools/run.sh second
the account at the emulator:
  tools/service/ctl.py --ready $ready GET '/_admin/tree?email=$email&plain=1'
a file made on the service side (by device $other), which comes down into the folder:
  tools/service/ctl.py --ready $ready POST /_admin/fixture/file '{"email": "$email", "parent": $rootid, "name": "hello.txt", "content_b64": "aGVsbG8K", "device_id": $other}'
Ctrl-C stops $what.
EOF
if [ -n "$tray" ]; then
  watch_taskbar
  taskbar_ended "$run/taskbar.out"
fi
rc=0
wait $worker || rc=$?
if [ "$rc" -ne 0 ]; then
  echo "run.sh: the worker ended with status $rc: it crashed (its log: $(log_of zelvo-worker "$run/worker.out"))" >&2
fi
exit "$rc"
