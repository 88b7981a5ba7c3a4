#!/usr/bin/env bash
# A fleet on one machine: N agents, each in its own network namespace, against one kstserver
# in another, with faults on the wire; each scenario prints its figures and a pass/fail line.
# Usage: scripts/fleet.sh N [--scenario NAME] [--short] [--interval S] [--keep]
#   NAME: enroll, steady, wake, outage, lossy, partition, crash or all (default all).
#   --short: the durations CI uses (a 15 s interval, half-minute faults); default: the full ones.
#   --keep: leave the run's folder (logs, stores) in /tmp for a look afterwards.
# Runs as root; where namespaces cannot be made it prints one "SKIPPED" line and exits 0.
# How it is wired and what each scenario checks: tests/fleet/README.md.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '4,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
N=$1
shift
[[ "$N" =~ ^[0-9]+$ ]] && [ "$N" -ge 1 ] && [ "$N" -le 1000 ] || { echo "fleet: N wants 1..1000" >&2; usage; }
SCENARIO=all
SHORT=0
FL_INTERVAL=""
while [ $# -gt 0 ]; do
  case "$1" in
    --scenario) SCENARIO=${2:-}; shift ;;
    --short) SHORT=1 ;;
    --interval) FL_INTERVAL=${2:-}; shift ;;
    --keep) FL_KEEP=1 ;;
    *) echo "fleet: unknown argument $1" >&2; usage ;;
  esac
  shift
done
ALL=(enroll steady wake outage lossy partition crash)
case " ${ALL[*]} all " in *" $SCENARIO "*) ;; *) echo "fleet: no scenario $SCENARIO" >&2; usage ;; esac

# Durations (seconds): full by default, short for CI.
if [ "$SHORT" = 1 ]; then
  : "${FL_INTERVAL:=15}"; FL_STEADY=45; FL_WAKE_WITHIN=5; FL_OUTAGE=30; FL_LOSSY=45; FL_PARTITION=30; FL_CRASH=45
else
  : "${FL_INTERVAL:=60}"; FL_STEADY=180; FL_WAKE_WITHIN=10; FL_OUTAGE=120; FL_LOSSY=120; FL_PARTITION=300; FL_CRASH=120
fi
[[ "$FL_INTERVAL" =~ ^[0-9]+$ ]] && [ "$FL_INTERVAL" -ge 5 ] || { echo "fleet: --interval wants 5 or more" >&2; exit 2; }

FL_BIN=${FL_BIN:-$ROOT/build/default}
for p in server/kstserver service/kstsvc service/agentres.so tools/kstctl/kstctl tools/kstreg/kstreg; do
  [ -e "$FL_BIN/$p" ] || { echo "fleet: $FL_BIN/$p missing: build first (cmake --build --preset default)" >&2; exit 2; }
done

FL_PREFIX="kstfl-$$-"
# shellcheck source=../tests/fleet/lib.sh
. "$ROOT/tests/fleet/lib.sh"
# shellcheck source=../tests/fleet/scenarios.sh
. "$ROOT/tests/fleet/scenarios.sh"

if ! why=$(fl_can_run); then
  echo "fleet: SKIPPED: $why"
  exit 0
fi
FL_DIR=$(mktemp -d "/tmp/kstfl-$$-XXXXXX")
trap fl_cleanup EXIT
trap 'fl_log interrupted; exit 130' INT TERM
: >"$FL_DIR/pids"
declare -a FL_AGENT_PID

fl_log "$N agents, interval $FL_INTERVAL s, folder $FL_DIR, namespaces ${FL_PREFIX}*"
t=$(date +%s)
fl_make_core
for i in $(seq "$N"); do fl_make_agent_ns "$i"; done
fl_server_init
fl_server_start
fl_sampler_start
for i in $(seq "$N"); do fl_agent_prepare "$i"; done
fl_log "set up in $(( $(date +%s) - t )) s"

passed=0
failed=0
run() {
  if "sc_$1"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}
# The agents come up in enroll; every other scenario needs them registered.
run enroll
for s in "${ALL[@]:1}"; do
  if [ "$SCENARIO" = all ] || [ "$SCENARIO" = "$s" ]; then run "$s"; fi
done
echo "fleet: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
