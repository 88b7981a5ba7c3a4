#!/usr/bin/env bash
# Runs a Windows program under Wine (the emulator of the windows preset). Wine's prefix is
# WINEPREFIX when set (scripts/test.sh makes a fresh one per run), else one inside the build
# tree, so that no run touches the home folder's prefix.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/windows/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
exec /usr/lib/wine/wine64 "$@"
