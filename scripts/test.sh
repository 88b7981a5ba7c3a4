#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with one summary line.
# Usage: scripts/test.sh [--preset default|asan|windows] [--label REGEX]
# --label: only the tests whose label (their program's name) matches REGEX.
# windows: the cross-built programs run under Wine, in a fresh Wine prefix made for the run in
# a temporary folder (removed afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET=default
LABEL=""
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) PRESET="$2"; shift ;;
    --label) LABEL="$2"; shift ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
bash scripts/setup.sh --preset "$PRESET"
if [ "$PRESET" = asan ]; then
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
fi
if [ "$PRESET" = windows ]; then
  # The Windows agent's end-to-end test talks to the Linux kstserver of the default preset,
  # and so do the secure pipe's Windows tests.
  cmake --preset default >/dev/null
  cmake --build --preset default --target kstserver
  WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/kst-wine-XXXXXX")"
  export WINEPREFIX
  # Wine's server of this prefix ends by itself once its last program has ended: waited for,
  # then the prefix goes.
  trap '/usr/lib/wine/wineserver -w || true; rm -rf "$WINEPREFIX"' EXIT
  # The first start of a prefix makes it (about 20 s); done once here, not by the first test.
  WINEDEBUG=-all /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
fi
log="build/$PRESET/test-output.log"
set +e
ctest --preset "$PRESET" -j "$(nproc)" ${LABEL:+-L "$LABEL"} 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
if [ "$PRESET" = asan ] && grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$log"; then
  echo "test ($PRESET): sanitizer report found in $log"
  rc=1
fi
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -1)
echo "test ($PRESET): ${summary:-no summary} (exit $rc)"
exit "$rc"
