#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it prints nothing and returns at once.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libapr1-dev libaprutil1-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  librsync-dev libsqlite3-dev libcjson-dev libutf8proc-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libdeflate-dev
  python3 python3-cryptography python3-bcrypt
  openssl sqlite3 rdiff curl ca-certificates coreutils util-linux procps
  libglib2.0-bin libglib2.0-dev gsettings-desktop-schemas
  clang libclang-rt-dev strace psmisc
  tmux libgdk-pixbuf-2.0-dev libjpeg-dev python3-pil stress-ng
  # The GUI, and the desktop its tests run on (an X server, a session bus,
  # synthetic input, screenshots; DejaVu Sans is what layouts count on).
  libwxgtk3.2-dev fonts-dejavu-core
  xvfb xauth xdotool imagemagick x11-utils dbus-daemon dbus-bin iproute2
  # The installer helpers ask for administrator rights through pkexec (polkit).
  pkexec
  # Tests only: reading the sync folder decision table's drawing.
  graphviz
  # The tray's status item and notifications (libnotify, an X11 tray), and
  # their tests: an XEmbed tray, a clipboard owner, a fake notification server.
  libnotify-dev libx11-dev trayer xclip python3-dbus python3-gi
  # The status item on StatusNotifierItem desktops, with its exported menu.
  libayatana-appindicator3-dev
  # xdg-open: the tray opens the sync folder, files and web pages through it.
  xdg-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
