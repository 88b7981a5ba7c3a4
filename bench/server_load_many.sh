#!/usr/bin/env bash
# Load on one kstserver from more agents than one process can hold descriptors for: the
# server runs on its own and PROCS server_load_bench processes (--join) play AGENTS/PROCS
# agents each. Prints the first process's samples (the server's RSS, threads, descriptors,
# CPU), every process's totals and exchange times, and the server's handling times from its
# log.
# Usage: bench/server_load_many.sh AGENTS [--procs P] [--interval S] [--duration S]
#                                  [--sample S] [--threads N]     (defaults 4, 60, 180, 30, 4)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${KST_BIN:-$ROOT/build/default}
[ $# -ge 1 ] || { sed -n '7,8p' "$0" >&2; exit 2; }
agents=$1
shift
procs=4 interval=60 duration=180 sample=30 threads=4
while [ $# -gt 0 ]; do
  case "$1" in
    --procs) procs=$2 ;;
    --interval) interval=$2 ;;
    --duration) duration=$2 ;;
    --sample) sample=$2 ;;
    --threads) threads=$2 ;;
    *) echo "server_load_many: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
dir=$(mktemp -d /tmp/kst-load-many-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${server:-}" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(( 20000 + RANDOM % 20000 ))
"$BIN/server/kstserver" init "$dir/server" --port "$port" >/dev/null
"$BIN/server/kstserver" run "$dir/server" --port "$port" --per-peer 0 --threads "$threads" \
  --connections $(( agents + 512 )) --log "$dir/server.log" >/dev/null 2>"$dir/server.err" &
server=$!
sleep 1
kill -0 "$server" 2>/dev/null || { cat "$dir/server.err" >&2; exit 1; }
echo "kstserver pid $server (threads $threads); $agents agents from $procs processes every $interval s for $duration s"
for k in $(seq "$procs"); do
  "$BIN/bench/server_load_bench" --agents $(( agents / procs )) --interval "$interval" --duration "$duration" \
    --sample "$sample" --join "$dir/server:$port:$server" >"$dir/load$k.out" 2>&1 &
  pids+=("$!")
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
pids=()
kill -0 "$server" 2>/dev/null || { echo "the server is gone: $(tail -3 "$dir/server.err")"; rc=1; }
sed -n '/t_s/,$p' "$dir/load1.out" | grep -v '^exchange\|^exchanges'
for k in $(seq "$procs"); do grep -h '^exchange' "$dir/load$k.out" | sed "s/^/process $k: /"; done
awk '/ exchange .*status=200/ { ok++; for (i = 1; i <= NF; i++) if ($i ~ /^ms=/) print substr($i, 4) > "/dev/stderr" }
     / exchange / && !/status=200/ { bad++ }
     END { printf "server log: %d exchanges answered 200, %d with another status\n", ok, bad }' \
  "$dir/server.log" 2>"$dir/ms"
sort -n "$dir/ms" | awk '{ v[NR] = $1 } END { if (NR) printf "server handling time: median %.1f ms, p99 %.1f ms\n", v[int(NR * 0.5) + 1], v[int(NR * 0.99) + 1] }'
echo "server log lines other than exchanges, registrations, properties and acknowledgements: $(grep -vc ' exchange \| registered \| props \| ack ' "$dir/server.log" || true)"
exit "$rc"
