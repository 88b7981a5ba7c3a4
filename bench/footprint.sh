#!/usr/bin/env bash
# The idle footprint of a registered agent and of the reference server, and the agent's cost
# per check-in.
#
#   bench/footprint.sh [--idle SECONDS] [--checkins N] [--build DIR] [--keep]
#   (TOPLIBS=N: how many of the agent's largest libraries the breakdown lists, default 12)
#
# Builds kstsvc, kstserver and kstctl (build/default unless --build), starts `kstserver run` and
# `kstsvc -runasexe` under a temporary folder on loopback, waits for the registration and the
# first contact, then leaves both idle for --idle seconds (default 120; no contact is due: the
# interval is an hour) and prints, for each process: RSS, PSS, threads, open descriptors, CPU
# as % of one core and wake-ups a second (voluntary + nonvoluntary context switches summed over
# /proc/PID/task/*/status), and the agent's RSS by mapping (/proc/PID/smaps). Then it forces
# --checkins check-ins (default 20) one after another with `kstctl checkin` and prints the
# agent's CPU per check-in and the time from the request to the start of the exchange (the
# agent's "Contacting the server." line).
# Not part of the test suite: the figures depend on the machine and its load.
set -euo pipefail
cd "$(dirname "$0")/.."

IDLE=120
CHECKINS=20
KEEP=0
BUILD=build/default
while [ $# -gt 0 ]; do
  case "$1" in
    --idle) IDLE=$2; shift ;;
    --checkins) CHECKINS=$2; shift ;;
    --build) BUILD=$2; shift ;;
    --keep) KEEP=1 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "footprint.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

[ -f "$BUILD/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$BUILD" --target kstsvc kstserver kstctl agentres >/dev/null
BUILD=$(cd "$BUILD" && pwd)
KSTSERVER="$BUILD/server/kstserver"
KSTCTL="$BUILD/tools/kstctl/kstctl"

tmp=$(mktemp -d /tmp/kst-footprint-XXXXXX)
srv="$tmp/server"
agent="$tmp/agent"
export KST_REGISTRY="$tmp/registry.db" KST_RUNTIME_DIR="$tmp/run" KST_LOG_DIR="$tmp/logs"
export KST_EVENTLOG_FILE="$tmp/events.log" KST_FAMILY=9x
mkdir -p "$agent" "$KST_RUNTIME_DIR" "$KST_LOG_DIR"

server_pid="" agent_pid="" follow_pid=""
cleanup() {
  [ -n "$follow_pid" ] && kill "$follow_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "$KEEP" = 0 ]; then rm -rf "$tmp"; else echo "kept: $tmp"; fi
}
trap cleanup EXIT

# Waits up to $2 seconds for text $1 in file $3 after line $4.
wait_for() {
  local text=$1 secs=$2 file=$3 from=${4:-0} i
  for ((i = 0; i < secs * 20; i++)); do
    tail -n +"$((from + 1))" "$file" 2>/dev/null | grep -qF -- "$text" && return 0
    sleep 0.05
  done
  echo "footprint: gave up waiting for \"$text\" in $file" >&2
  exit 1
}
lines() { wc -l <"$1"; }

https_port=$((20000 + RANDOM % 20000))
ping_port=$((https_port + 1))
"$KSTSERVER" init "$srv" --port "$https_port" >/dev/null
sed -i "s/^AgentHttpPort=.*/AgentHttpPort=$ping_port\r/" "$srv/SiteInfo.ini"
cp "$BUILD/service/kstsvc" "$BUILD/service/agentres.so" "$srv/srpubkey.bin" "$srv/SiteInfo.ini" "$agent/"
cat >"$agent/Agent.ini" <<EOF
[Agent]
SoftwareID=KSTAGENT1000
PropsRefreshInterval=7200
[Network]
CheckNetworkMessageInterval=3600
bEnableAgentPing=1
EOF

slog="$tmp/server.log" alog="$tmp/agent.log"
: >"$alog"
"$KSTSERVER" run "$srv" >"$slog" 2>&1 &
server_pid=$!
wait_for "listening on" 10 "$slog"
(cd "$agent" && exec ./kstsvc -runasexe >"$tmp/kstsvc.out" 2>&1) &
agent_pid=$!

# The agent's log lines, each with the time it was read (the channel hands lines over at once).
start_follow() {
  for _ in $(seq 100); do "$KSTCTL" status >/dev/null 2>&1 && break; sleep 0.05; done
  # kstctl's own pid: when it ends, the reader sees the end of its input and ends too.
  "$KSTCTL" log --follow > >(while IFS= read -r l; do printf '%s %s\n' "$EPOCHREALTIME" "$l"; done >>"$alog") &
  follow_pid=$!
  sleep 0.5
}
stop_follow() {
  kill "$follow_pid" 2>/dev/null || true
  wait "$follow_pid" 2>/dev/null || true
  follow_pid=""
}

start_follow
# The first contact of a new agent is drawn within its interval: ask for it now.
wait_for "First contact with the server in" 20 "$alog"
"$KSTCTL" checkin >/dev/null
wait_for "registered" 60 "$slog"
wait_for "The next contact with the server is at" 60 "$alog"
stop_follow  # a connected log reader is a client the agent serves: not idle
sleep 3

# --- figures of one process --------------------------------------------------------------------
kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/$3"; }
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }'; }
# CPU of the live threads in ns (exact; a thread that ends takes its share along).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
# CPU of the whole process in clock ticks, ended threads included.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
snapshot() {  # pid -> "rss_kb pss_kb threads fds wakeups cpu_ns"
  echo "$(kb "$1" VmRSS status) $(kb "$1" Pss smaps_rollup) $(kb "$1" Threads status)" \
       "$(ls /proc/"$1"/fd | wc -l) $(wakeups "$1") $(cpu_ns "$1")"
}
# Where a process's resident memory is, from /proc/PID/smaps: its program file, the shared
# libraries (the largest listed), the heap and malloc arenas, the thread stacks (anonymous
# mappings of the stack size, 8 MiB), the main stack and the rest; "written" is the part of a
# file mapping that the process changed (relocations, data), its own and not shared.
breakdown() {  # pid, name
  local pid=$1 name=$2 exe per
  exe=$(readlink "/proc/$pid/exe")
  per=$(awk -v exe="$exe" '
    function hex(s,   i, v) { v = 0; s = tolower(s)
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v }
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, ab, "-"); size = (hex(ab[2]) - hex(ab[1])) / 1024; file = NF >= 6 ? $6 : ""
      if (file == exe) kind = "program"
      else if (file ~ /\.so(\.[0-9.]+)?$/) { kind = file; sub(/.*\//, "", kind); kind = "lib:" kind }
      else if (file == "[stack]") kind = "main-stack"
      else if (file == "" && size == 8192) kind = "thread-stacks"
      else if (file == "" || file == "[heap]") kind = "heap"
      else kind = "other"
      next }
    /^Rss:/ { rss[kind] += $2 }
    /^Anonymous:/ { anon[kind] += $2 }
    END { for (k in rss) print k, rss[k], anon[k] + 0 }' "/proc/$pid/smaps")
  awk -v n="$name" '
    { if ($1 ~ /^lib:/) { libs += $2; libw += $3; nlibs++ } else { r[$1] = $2; w[$1] = $3 } }
    END { printf "%-7s RSS by mapping: program %d KB (%d written), %d libraries %d KB (%d written), heap and arenas %d KB, thread stacks %d KB, main stack %d KB, other %d KB\n",
            n, r["program"], w["program"], nlibs, libs, libw, r["heap"], r["thread-stacks"], r["main-stack"], r["other"] }' <<<"$per"
  grep '^lib:' <<<"$per" | sort -k2,2nr | head -n "${TOPLIBS:-12}" |
    awk '{ printf "          %6d KB (%4d written) %s\n", $2, $3, substr($1, 5) }' || true  # head may end it early
}
report() {  # name, snapshot before, snapshot after, seconds
  local name=$1 secs=$4
  read -r r1 p1 t1 f1 w1 c1 <<<"$2"
  read -r r2 p2 t2 f2 w2 c2 <<<"$3"
  awk -v n="$name" -v r="$r2" -v p="$p2" -v t="$t2" -v f="$f2" -v w=$((w2 - w1)) \
      -v c=$((c2 - c1)) -v s="$secs" 'BEGIN {
    printf "%-7s RSS %6.1f MB  PSS %5.1f MB  threads %3d  fds %3d  CPU %7.4f %% of a core  wake-ups %6.2f/s\n",
           n, r / 1024, p / 1024, t, f, c / (s * 1e9) * 100, w / s }'
}

echo "idle for $IDLE s (no contact due; machine: $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), load $(cut -d' ' -f1-3 /proc/loadavg))"
a1=$(snapshot "$agent_pid") s1=$(snapshot "$server_pid")
t0=$EPOCHREALTIME
sleep "$IDLE"
a2=$(snapshot "$agent_pid") s2=$(snapshot "$server_pid")
secs=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
report agent "$a1" "$a2" "$secs"
report server "$s1" "$s2" "$secs"
breakdown "$agent_pid" agent

# --- check-ins ---------------------------------------------------------------------------------
start_follow
tick=$(getconf CLK_TCK)
c1=$(cpu_ticks "$agent_pid")
delays=()
for ((i = 0; i < CHECKINS; i++)); do
  mark=$(lines "$alog")
  t0=$EPOCHREALTIME
  "$KSTCTL" checkin >/dev/null
  wait_for "Contacting the server." 10 "$alog" "$mark"
  t1=$(tail -n +"$((mark + 1))" "$alog" | grep -F "Contacting the server." | head -n 1 | cut -d' ' -f1)
  delays+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
  wait_for "The next contact with the server is at" 20 "$alog" "$mark"
done
c2=$(cpu_ticks "$agent_pid")
stop_follow
awk -v c=$((c2 - c1)) -v t="$tick" -v n="$CHECKINS" 'BEGIN {
  printf "agent   CPU per check-in %.2f ms (%d check-ins, resolution %.1f ms each)\n", c / t * 1000 / n, n, 1000 / t / n }'
printf '%s\n' "${delays[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  printf "agent   kstctl checkin to the start of the exchange: min %.1f / median %.1f / max %.1f ms\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
