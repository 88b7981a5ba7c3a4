#!/usr/bin/env bash
# The Windows agent end to end: kstsvc.exe -runasexe under Wine, in an agent folder, registry
# store and runtime folder of its own, registers with the Linux kstserver on loopback (run here
# natively), reports its properties, is listed with a Windows platform text, and is woken by a
# ping (a contact long before its hour-long interval is due). kstctl.exe asks for its status
# and stops it.
# Usage: agent_e2e.sh KSTSVC_EXE KSTCTL_EXE AGENTRES_DLL KSTSERVER
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: agent_e2e.sh KSTSVC_EXE KSTCTL_EXE AGENTRES_DLL KSTSERVER" >&2; exit 2; }
kstsvc=$1 kstctl=$2 agentres=$3 server=$4
here="$(cd "$(dirname "$0")/../.." && pwd)"
wine_run="$here/scripts/wine-run.sh"
if [ ! -x "$server" ]; then
  echo "agent_e2e: no Linux kstserver at $server (scripts/test.sh --preset windows builds it;" \
       "or: cmake --build --preset default --target kstserver)" >&2
  exit 1
fi

root="$(mktemp -d "${TMPDIR:-/tmp}/kst-win-e2e-XXXXXX")"
agent="$root/agent" srv="$root/server"
server_pid="" agent_pid=""
fail() { echo "agent_e2e: FAIL: $*" >&2; show_logs; exit 1; }
show_logs() {
  for f in "$root/agent.out" "$root/server.out" "$root"/logs/*; do
    [ -f "$f" ] || continue
    echo "---- $f (last lines)" >&2
    tail -n 40 "$f" >&2
  done
}
cleanup() {
  # Only the processes this script started, by their ids.
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then kill -9 "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The server on a free port, with a wake-up port of this run's own in its site file (and so in
# the agent's); a port that is taken gives a new one.
for attempt in $(seq 1 20); do
  rm -rf "$srv"
  port=$((20000 + RANDOM % 20000))
  ping_port=$((40000 + RANDOM % 20000))
  listening "$port" && continue
  listening "$ping_port" && continue
  "$server" init "$srv" --port "$port" >/dev/null
  sed -i "s/AgentHttpPort=8081/AgentHttpPort=$ping_port/" "$srv/SiteInfo.ini"
  grep -q "AgentHttpPort=$ping_port" "$srv/SiteInfo.ini" || fail "no wake-up port in the site file"
  "$server" run "$srv" --port "$port" >"$root/server.out" 2>&1 &
  server_pid=$!
  if wait_for 30 listening "$port"; then break; fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
[ -n "$server_pid" ] || fail "kstserver did not start"

# The agent's folder: the program, its resource library, the server's key and site list, and
# an Agent.ini whose interval (an hour) is far longer than this test.
mkdir -p "$agent" "$root/run" "$root/logs"
cp "$kstsvc" "$agentres" "$agent/"
cp "$srv/srpubkey.bin" "$srv/SiteInfo.ini" "$agent/"
printf '[Agent]\r\nSoftwareID=KSTAGENT1000\r\n[Network]\r\nCheckNetworkMessageInterval=3600\r\nNetworkServerTimeout=5\r\nbEnableAgentPing=1\r\n' \
  >"$agent/Agent.ini"

# Wine maps the Linux root to drive Z:; the registry store is a key of this run's own below
# HKLM\SOFTWARE\Kestrane\Stores in the run's Wine prefix.
winpath() { printf 'Z:%s' "$1"; }
export KST_REGISTRY
KST_REGISTRY="$(winpath "$root/registry.db")"
export KST_RUNTIME_DIR KST_LOG_DIR KST_EVENTLOG_FILE
KST_RUNTIME_DIR="$(winpath "$root/run")"
KST_LOG_DIR="$(winpath "$root/logs")"
KST_EVENTLOG_FILE="$(winpath "$root/events.log")"
unset NOTIFY_SOCKET

ctl() { "$wine_run" "$kstctl" "$@"; }

(cd "$agent" && exec "$wine_run" "$agent/$(basename "$kstsvc")" -runasexe) >"$root/agent.out" 2>&1 &
agent_pid=$!
wait_for 120 ctl status >/dev/null 2>&1 || fail "the agent did not answer kstctl status"
echo "agent_e2e: the agent runs under Wine (pid $agent_pid)"
# Its first contact waits a random while: kstctl asks for one now.
ctl checkin >/dev/null || fail "kstctl checkin failed"

# Registered, with its properties and a Windows platform text.
agents=""
has_agent() {
  agents="$("$server" agents "$srv" 2>/dev/null)" || return 1
  [[ "$agents" == *" platform=Windows"* && "$agents" != *" props=- "* ]]
}
wait_for 120 has_agent || fail "no agent with a Windows platform and properties: $agents"
echo "agent_e2e: $agents"
guid="${agents%% *}"
"$server" props "$srv" "$guid" >"$root/props.txt" || fail "no properties for $guid"
grep -q '^\[SystemInfo\]' "$root/props.txt" || fail "the properties hold no [SystemInfo]"
grep -q '^PlatformID=Windows' "$root/props.txt" || fail "PlatformID is not a Windows text"
grep -q '^ComputerName=.' "$root/props.txt" || fail "no computer name in the properties"

# The ping wakes the agent: once its first exchanges are over (no new contact for a few
# seconds), the ping reaches its listener and its next contact comes at once, not in an hour.
last() { "$server" agents "$srv" | sed -n 's/.* last=\([^ ]*\) .*/\1/p'; }
quiet() {
  local a b
  a="$(last)"; sleep 4; b="$(last)"
  [ -n "$a" ] && [ "$a" = "$b" ]
}
wait_for 60 quiet || fail "the agent kept contacting the server"
before="$(last)"
sleep 1.2  # contacts are stamped to the second
wait_for 30 "$server" ping "$srv" "$guid" --within 0 >/dev/null || fail "kstserver ping failed"
woken() { [ "$(last)" != "$before" ]; }
wait_for 60 woken || fail "no contact after the ping (last contact still $before)"
grep -q "The server asked the agent to make contact." "$root"/logs/trace.log ||
  fail "the agent's log does not show the ping"
echo "agent_e2e: woken by the ping (last contact $before -> $(last))"

# kstctl stops it; the program ends by itself.
ctl stop >/dev/null || fail "kstctl stop failed"
stopped() { ! kill -0 "$agent_pid" 2>/dev/null; }
wait_for 60 stopped || fail "the agent did not end after kstctl stop"
wait "$agent_pid" || fail "the agent ended with exit code $?"
agent_pid=""
echo "agent_e2e: passed"
