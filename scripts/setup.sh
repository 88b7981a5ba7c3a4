#!/usr/bin/env bash
# Installs the Debian packages the project needs (only when one is missing) and builds.
# Usage: scripts/setup.sh [--no-build] [--preset NAME] [--windows]
# --windows (implied by --preset windows) adds the cross build for Windows and Wine to run its
# tests; the default setup (and CI) leaves them out.
set -euo pipefail
cd "$(dirname "$0")/.."

# libsystemd is loaded at run time (libsystemd0), never compiled or linked against: no
# headers needed. systemd brings systemd-analyze, which the tests run on the unit file.
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libcurl4-openssl-dev curl libmicrohttpd-dev libsqlite3-dev sqlite3 zlib1g-dev
  libsystemd0 systemd libacl1-dev libpam0g-dev qt6-base-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  xvfb trayer x11-utils xdotool imagemagick
  iproute2 nftables vde2 kmod iputils-ping python3
  lintian dpkg-dev fakeroot
)

# googletest's sources (libgtest-dev, above) are built with the Windows programs.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix wine64 libgcrypt-mingw-w64-dev libz-mingw-w64-dev
)

BUILD=1
PRESET=default
WINDOWS=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) BUILD=0 ;;
    --preset) PRESET="$2"; shift ;;
    --windows) WINDOWS=1 ;;
    *) echo "setup.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

[ "$PRESET" = windows ] && WINDOWS=1
[ "$WINDOWS" -eq 1 ] && PACKAGES+=("${WINDOWS_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

if [ "$BUILD" -eq 1 ]; then
  cmake --preset "$PRESET" >/dev/null
  cmake --build --preset "$PRESET"
fi
