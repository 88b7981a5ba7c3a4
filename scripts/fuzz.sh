#!/usr/bin/env bash
# Fuzz campaigns: builds the fuzz preset (clang-16) and runs one libFuzzer target, or each in
# turn, in one process for SECONDS (default 3600) from its working corpus, then prints the
# executions it ran clean. A crash, leak or time-out stops the run with the input saved under
# build/fuzz/artifacts/ and a non-zero exit.
#
# Usage: scripts/fuzz.sh [TARGET|all] [SECONDS]     targets: scripts/fuzz.sh --list
#
# The working corpus is build/fuzz/corpus/TARGET (kept between campaigns, so a long campaign
# goes on from what earlier ones found), or KST_FUZZ_CORPUS when set (CI: a fresh folder). It
# starts from the seeds kept in fuzz/corpus/TARGET, and for a target that writes seeds of its
# own (large inputs, kept out of the repository) from those too. KST_FUZZ_JOBS (default 4)
# is the build's parallelism; KST_FUZZ_NO_BUILD=1 skips the build (runs side by side).
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  for f in fuzz/*_fuzz.cc; do
    n=$(basename "$f" _fuzz.cc)
    echo "$n"
  done
}

if [ "${1:-}" = --list ]; then
  targets
  exit 0
fi
TARGET=${1:-all}
SECONDS_PER=${2:-3600}
if [ "$TARGET" != all ] && [ ! -f "fuzz/${TARGET}_fuzz.cc" ]; then
  echo "fuzz.sh: no target $TARGET (scripts/fuzz.sh --list)" >&2
  exit 2
fi

# Crash reports name functions and lines when a symbolizer is found.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer > /dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
if [ -z "${KST_FUZZ_NO_BUILD:-}" ]; then
  cmake --preset fuzz > /dev/null
  cmake --build --preset fuzz -j "${KST_FUZZ_JOBS:-4}" --target fuzz_targets > /dev/null
fi

run() {
  local t=$1 bin=build/fuzz/fuzz/$1_fuzz
  local work=build/fuzz/corpus/$t
  [ -n "${KST_FUZZ_CORPUS:-}" ] && work=$KST_FUZZ_CORPUS/$t
  mkdir -p "$work" build/fuzz/artifacts
  [ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  local extra=()
  if grep -q KST_FUZZ_WRITE_SEEDS "fuzz/${t}_fuzz.cc"; then
    KST_FUZZ_WRITE_SEEDS="$work" "$bin"
    extra=(-max_len=200000)
  fi
  local log=build/fuzz/$t.log
  set +e
  "$bin" -max_total_time="$SECONDS_PER" -print_final_stats=1 -rss_limit_mb=2048 -timeout=60 \
    -artifact_prefix="build/fuzz/artifacts/$t-" "${extra[@]}" "$work" > "$log" 2>&1
  local rc=$?
  set -e
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|Test unit written|abort|failed' "$log" | head -20 >&2 || true
    echo "fuzz $t: FAILED after ${execs:-?} executions (exit $rc, log $log)"
    return 1
  fi
  echo "fuzz $t: ${execs:-?} executions clean in $SECONDS_PER s"
}

if [ "$TARGET" = all ]; then
  rc=0
  for t in $(targets); do run "$t" || rc=1; done
  exit $rc
fi
run "$TARGET"
