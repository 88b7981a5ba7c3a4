#!/usr/bin/env bash
# The main job: the reference server and the agent on loopback, from set-up to recovery.
#
#   scripts/demo.sh [--keep] [--no-setup]
#
# Installs what is missing (scripts/setup.sh --no-build), builds only the programs it runs,
# makes a server folder and an agent folder under a temporary folder, starts `kstserver run`
# and `kstsvc -runasexe` there and shows, one stage after the other: the first start with the
# key registration, a regular check-in, the properties, two sample products plugging in (their properties at the server),
# a policy authored and published on the server changing the agent's interval and reaching a product,
# a task published on the server running on its schedule through the wide sample, a wake-up by `kstserver ping`,
# an event reported by `kstevent` reaching the server through the event trigger, a server
# outage with the retry, the recovery, a product installed and removed by policy alone (the
# server's sample package), and the tray program (its icon under Xvfb when present). The last line says whether the demo passed or which
# stage failed. The temporary folder is removed at the end; --keep leaves both programs running
# in it for exploring with kstctl and kstserver (a failed demo keeps it too, for its logs).
# Everything it touches is under the temporary folder; nothing runs as a system service.
#
# Adding a stage: write a function stage_NAME that begins with `say "..."` and fails (any
# command failing, as wait_for does) when its step did not happen; add NAME to STAGES.
set -euo pipefail
cd "$(dirname "$0")/.."

STAGES=(start register checkin props plugins policy tasks ping events outage recovery install deploy tray)

KEEP=0
SETUP=1
for a in "$@"; do
  case "$a" in
    --keep) KEEP=1 ;;
    --no-setup) SETUP=0 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "demo.sh: unknown option $a (see scripts/demo.sh --help)" >&2; exit 2 ;;
  esac
done

BUILD=${KST_DEMO_BUILD:-build/default}
if [ "$SETUP" = 1 ]; then
  bash scripts/setup.sh --no-build
fi
[ -f "$BUILD/build.ninja" ] || cmake --preset default >/dev/null
echo "building kstsvc, kstserver, kstctl, kstreg, kstevent, agentres.so, kstself.so, the sample plugins and the agent's package folder (kstsetup) in $BUILD"
cmake --build "$BUILD" --target kstsvc kstserver kstctl kstreg kstevent agentres kstsmplw kstsmpla kstself >/dev/null
# The agent's package folder for kstsetup (it holds the tray program when Qt is there).
cmake --build "$BUILD" --target agent_package >/dev/null
# The tray program needs Qt 6; without it its stage says so and is skipped.
cmake --build "$BUILD" --target ksttray >/dev/null 2>&1 || true
BUILD=$(cd "$BUILD" && pwd)
KSTSERVER="$BUILD/server/kstserver"
KSTCTL="$BUILD/tools/kstctl/kstctl"
KSTEVENT="$BUILD/tools/kstevent/kstevent"

tmp=$(mktemp -d /tmp/kst-demo-XXXXXX)
srv="$tmp/server"
agent="$tmp/agent"
slog="$tmp/server.log"
alog="$tmp/agent.log"
export KST_REGISTRY="$tmp/registry.db"
export KST_RUNTIME_DIR="$tmp/run"
export KST_LOG_DIR="$tmp/logs"
export KST_EVENTLOG_FILE="$tmp/events.log"
export KST_FAMILY=9x
# The sample product's installer (and register-samples.sh) find kstreg here; the agent's
# children inherit it.
export KSTREG="$BUILD/tools/kstreg/kstreg"
mkdir -p "$agent" "$KST_RUNTIME_DIR" "$KST_LOG_DIR"

server_pid=""
agent_pid=""
follow_pid=""
tray_pids=""
guid=""
stage=""
started=$SECONDS

# The end: the one line that says how it went, then the clean-up (the followers, tail --pid,
# end with this script).
finish() {
  local rc=$?
  [ -n "$follow_pid" ] && kill "$follow_pid" 2>/dev/null || true
  if [ "$KEEP" = 1 ] && [ "$rc" = 0 ]; then
    echo "demo passed: ${#STAGES[@]} stages in $((SECONDS - started)) s; both keep running in $tmp"
    return
  fi
  local p
  for p in $tray_pids $agent_pid $server_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ "$rc" = 0 ]; then
    rm -rf "$tmp"
    echo "demo passed: ${#STAGES[@]} stages (${STAGES[*]}) in $((SECONDS - started)) s"
  else
    echo "demo FAILED at stage ${stage:-set-up} (exit $rc); logs kept in $tmp (server.log, agent.log, logs/)"
  fi
}
trap finish EXIT

say() { printf '\n== %s\n' "$*"; }
# Waits up to $2 seconds for the text $1 in file $3 after line $4; fails when it does not come.
wait_for() {
  local text=$1 secs=$2 file=$3 from=${4:-0} i
  for ((i = 0; i < secs * 10; i++)); do
    if tail -n +"$((from + 1))" "$file" 2>/dev/null | grep -qF -- "$text"; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for \"$text\" in $file" >&2
  return 1
}
lines() { wc -l <"$1" 2>/dev/null || echo 0; }
show_status() { "$KSTCTL" status | sed 's/^/  status | /'; }
start_server() {
  "$KSTSERVER" run "$srv" >>"$slog" 2>&1 &
  server_pid=$!
}

# Two loopback ports, picked at random from a range that other programs seldom use.
https_port=$((20000 + RANDOM % 20000))
ping_port=$((https_port + 1))

stage_start() {
  say "a server folder and an agent folder under $tmp"
  "$KSTSERVER" init "$srv" --port "$https_port"
  sed -i "s/^AgentHttpPort=.*/AgentHttpPort=$ping_port\r/" "$srv/SiteInfo.ini"
  cp "$BUILD/service/kstsvc" "$BUILD/service/agentres.so" "$agent/"
  cp "$srv/srpubkey.bin" "$srv/SiteInfo.ini" "$agent/"
  cat >"$agent/Agent.ini" <<EOF
[Agent]
SoftwareID=KSTAGENT1000
PropsRefreshInterval=7200
[Network]
CheckNetworkMessageInterval=15
bEnableAgentPing=1
NetworkServerTimeout=5
EOF
  echo "server: https://127.0.0.1:$https_port   agent wake-up listener: http://127.0.0.1:$ping_port"
  echo "agent: contact every 15 s (CheckNetworkMessageInterval), wake-ups enabled (bEnableAgentPing)"
  : >"$alog"
  start_server
  wait_for "listening on" 10 "$slog"
}

stage_register() {
  say "first start of the agent: key pair, GUID, registration with the server"
  (cd "$agent" && exec ./kstsvc -runasexe >"$tmp/kstsvc.out" 2>&1) &
  agent_pid=$!
  for _ in $(seq 50); do "$KSTCTL" status >/dev/null 2>&1 && break; sleep 0.1; done
  "$KSTCTL" log --follow >"$alog" 2>&1 &
  follow_pid=$!
  tail --pid=$$ -n +1 -F "$alog" 2>/dev/null | grep --line-buffered -v '^$' | sed -u 's/^/  agent  | /' &
  tail --pid=$$ -n +1 -F "$slog" 2>/dev/null | grep --line-buffered -v '^listening' | sed -u 's/^/  server | /' &
  wait_for "registered" 30 "$slog"
  guid=$("$KSTSERVER" agents "$srv" | head -n 1 | cut -d' ' -f1)
  wait_for "The next contact with the server is at" 20 "$alog"
  sleep 0.5
  show_status
}

stage_checkin() {
  say "a regular check-in, one interval later"
  local mark
  mark=$(lines "$alog")
  wait_for "Contacting the server." 25 "$alog" "$mark"
  wait_for "The next contact with the server is at" 20 "$alog" "$mark"
  sleep 0.5
}

stage_props() {
  say "this machine's properties: kstctl send-props; the server keeps a copy (kstserver agents, props)"
  local mark
  mark=$(lines "$slog")
  "$KSTCTL" send-props | sed 's/^/  kstctl | /'
  wait_for "FullProps applied" 20 "$slog" "$mark"
  "$KSTSERVER" agents "$srv" | sed 's/^/  agents | /'
  "$KSTSERVER" props "$srv" "$guid" | tr -d '\r' | sed 's/^/  props  | /'
  sleep 0.5
}

stage_plugins() {
  say "two products plug in: scripts/register-samples.sh (kstreg only), kstctl load-plugin, their properties at the server"
  KST_BUILD="$BUILD" bash scripts/register-samples.sh | sed 's/^/  reg    | /'
  "$KSTCTL" load-plugin KstSmplW2100 | sed 's/^/  kstctl | /'
  "$KSTCTL" load-plugin KstSmplA1300 | sed 's/^/  kstctl | /'
  local mark
  mark=$(lines "$slog")
  "$KSTCTL" send-props | sed 's/^/  kstctl | /'
  wait_for "FullProps applied" 20 "$slog" "$mark"
  "$KSTCTL" plugins | sed 's/^/  plugins| /'
  "$KSTSERVER" props "$srv" "$guid" | tr -d '\r' | grep -A6 -F '[KstSmpl' | sed 's/^/  props  | /'
  "$KSTSERVER" props "$srv" "$guid" | grep -q '^Build=2100' || { echo "demo: the wide sample's properties did not reach the server" >&2; return 1; }
  sleep 0.5
}

stage_policy() {
  say "policy: the server's policy sets the agent's check-in interval to 20 s and a message for the wide sample; kstserver publish"
  KST_BUILD="$BUILD" bash scripts/register-samples.sh --agent "$agent" | grep -F KSTAGENT1000 | sed 's/^/  reg    | /'
  "$KSTCTL" load-plugin KSTAGENT1000 | sed 's/^/  kstctl | /'
  "$KSTSERVER" policy set "$srv" KstAgent1000 Network CheckNetworkMessageInterval 20 | sed 's/^/  policy | /'
  "$KSTSERVER" policy set "$srv" KstAgent1000 Network bEnableAgentPing 1 | sed 's/^/  policy | /'
  "$KSTSERVER" policy set "$srv" KstSmplW2100 Settings Message "hello from the policy" | sed 's/^/  policy | /'
  "$KSTSERVER" publish "$srv" | sed 's/^/  policy | /'
  local mark i
  mark=$(lines "$alog")
  "$KSTCTL" checkin | sed 's/^/  kstctl | /'
  wait_for "New policies were received." 30 "$alog" "$mark"
  for i in $(seq 100); do grep -q '^CheckNetworkMessageInterval=20' "$agent/Agent.ini" && break; sleep 0.1; done
  grep '^CheckNetworkMessageInterval=\|^bEnableAgentPing=' "$agent/Agent.ini" | tr -d '\r' | sed 's/^/  Agent.ini | /'
  grep -q '^CheckNetworkMessageInterval=20' "$agent/Agent.ini" || { echo "demo: the agent's plugin did not take the policy" >&2; return 1; }
  for i in $(seq 100); do "$KSTCTL" status | grep -qF 'Communication interval: 20 s' && break; sleep 0.1; done
  "$KSTCTL" status | grep -F 'Communication interval: 20 s' | sed 's/^/  status | /'
  "$KSTCTL" policy KstSmplW2100 | sed 's/^/  kstctl policy | /'
  # What the product read goes out with the next exchange.
  "$KSTCTL" checkin | sed 's/^/  kstctl | /'
  for i in $(seq 200); do
    "$KSTSERVER" props "$srv" "$guid" | grep -q '^PolicyMessage=hello from the policy' && break
    sleep 0.1
  done
  "$KSTSERVER" props "$srv" "$guid" | tr -d '\r' | grep -F 'PolicyMessage=' | sed 's/^/  props  | /'
  "$KSTSERVER" props "$srv" "$guid" | grep -q '^PolicyMessage=hello from the policy' || { echo "demo: the policy value did not reach the wide sample" >&2; return 1; }
  sleep 0.5
}

stage_tasks() {
  say "tasks: a daily task for the wide sample due at the next minute; kstctl next-run checks it, kstserver task add and publish send it"
  local due start file="$tmp/demo-scan.tsk" mark
  due=$(( ($(date +%s) + 20 + 59) / 60 * 60 ))
  start=$(date -d "@$due" +%Y%m%d%H%M)
  cat >"$file" <<EOF
[Task]
TaskID=DEMO1
TaskName=Demo scan
SoftwareID=KstSmplW2100
[Settings]
Enabled=1
StopAfterMinutes=5
RunSeconds=3
ReportFile=$tmp/task-report.txt
[Schedule]
Type=0
StartDateTime=$start
RepeatDays=1
EOF
  "$KSTCTL" next-run "$file" --count 3 | sed 's/^/  next-run | /'
  "$KSTSERVER" task add "$srv" "$file" | sed 's/^/  task   | /'
  "$KSTSERVER" task list "$srv" | sed 's/^/  task   | /'
  "$KSTSERVER" publish "$srv" | sed 's/^/  task   | /'
  mark=$(lines "$alog")
  "$KSTCTL" checkin | sed 's/^/  kstctl | /'
  wait_for "New scheduled tasks were received." 30 "$alog" "$mark"
  wait_for "The task Demo scan was loaded." 10 "$alog" "$mark"
  "$KSTCTL" tasks | sed 's/^/  tasks  | /'
  echo "  waiting for $(date -d "@$due" '+%H:%M') ..."
  wait_for "Starting the task Demo scan." $(( due - $(date +%s) + 30 )) "$alog" "$mark"
  wait_for "The task Demo scan has ended." 30 "$alog" "$mark"
  sed 's/^/  plugin | /' "$tmp/task-report.txt"
  grep -q "task ExitCode=0 Stopped=0" "$tmp/task-report.txt" || { echo "demo: the sample plugin did not report its task run" >&2; return 1; }
  "$KSTCTL" tasks | sed 's/^/  tasks  | /'
  "$KSTCTL" tasks | grep -q "last $(date -d "@$due" '+%Y-%m-%d %H:%M')" || { echo "demo: kstctl tasks does not show the run" >&2; return 1; }
  sleep 0.5
}

stage_ping() {
  say "the server wakes the agent: kstserver ping $srv $guid --within 0"
  local mark
  mark=$(lines "$alog")
  "$KSTSERVER" ping "$srv" "$guid" --within 0 | sed 's/^/  ping   | /'
  wait_for "Contacting the server." 10 "$alog" "$mark"
  wait_for "The next contact with the server is at" 20 "$alog" "$mark"
  sleep 0.5
}

stage_events() {
  say "events: the policy enables the event trigger; a script reports an event with kstevent and the server holds it within seconds (kstserver events)"
  "$KSTSERVER" policy set "$srv" KstAgent1000 Events AgPlcyEnableEventTrigger 1 | sed 's/^/  policy | /'
  "$KSTSERVER" publish "$srv" | sed 's/^/  policy | /'
  local mark i t0
  mark=$(lines "$alog")
  "$KSTCTL" checkin | sed 's/^/  kstctl | /'
  wait_for "New policies were received." 30 "$alog" "$mark"
  sleep 1
  t0=$(date +%s%N)
  "$KSTEVENT" --id 4100 --severity 2 --text "nightly backup finished" --params "demo.sh" --agent-dir "$agent" | sed 's/^/  kstevent | /'
  for i in $(seq 250); do
    "$KSTSERVER" events "$srv" | grep -qF "text=nightly backup finished" && break
    sleep 0.1
  done
  "$KSTSERVER" events "$srv" | sed 's/^/  events | /'
  "$KSTSERVER" events "$srv" | grep -qF "id=4100 severity=2 crc=ok text=nightly backup finished" || { echo "demo: the event did not reach the server" >&2; return 1; }
  echo "  the event was at the server $(( ($(date +%s%N) - t0) / 1000000 )) ms after kstevent started"
  sleep 0.5
}

stage_outage() {
  say "server outage: the server stops; the agent's contact fails and it retries later"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  local mark
  mark=$(lines "$alog")
  wait_for "The next attempt to reach the server is at" 40 "$alog" "$mark"
  sleep 0.5
}

stage_recovery() {
  say "the server is back; the next attempt goes through (a retry, or the regular contact when that comes first)"
  start_server
  local mark
  mark=$(lines "$alog")
  wait_for "The next contact with the server is at" 70 "$alog" "$mark"
  sleep 0.5
  show_status
}

# A second agent installed by kstsetup from the package folder into a root of its own (its own
# registry, runtime folder and autostart folder; the 95 family, so kstsetup starts it as a plain
# program and no service manager is involved), registered with the same server, then removed
# by its own uninstall command, which leaves nothing of it.
stage_install() {
  say "kstsetup: a second agent installed into $tmp/inst/opt/KSTAgent, registered, then removed"
  local r="$tmp/inst" before after
  mkdir -p "$r/etc/xdg/autostart" "$r/tmp"
  sed "s/^AgentHttpPort=.*/AgentHttpPort=$((ping_port + 1))\r/" "$srv/SiteInfo.ini" >"$r/SiteInfo.ini"
  before=$("$KSTSERVER" agents "$srv" | grep -c . || true)
  (
    unset DISPLAY WAYLAND_DISPLAY KST_LOG_DIR KST_USER_RUNTIME_DIR
    export KST_REGISTRY="$r/registry.db" KST_RUNTIME_DIR="$r/run" KST_AUTOSTART_DIR="$r/etc/xdg/autostart" \
           KST_EVENTLOG_FILE="$r/events.log" TMPDIR="$r/tmp" KST_FAMILY=9x
    "$BUILD/agentpkg/kstsetup" /install /showui=0 "/installpath=$r/opt/KSTAgent" \
      "/serverkey=$srv/srpubkey.bin" "/siteinfo=$r/SiteInfo.ini" | sed 's/^/  setup  | /'
    echo "  files: $(cd "$r/opt/KSTAgent" && ls | tr '\n' ' ')"
    echo "  autostart: $(ls "$r/etc/xdg/autostart" | tr '\n' ' ')"
    echo "  registry: Installed Path = $("$BUILD/tools/kstreg/kstreg" get 'HKLM\SOFTWARE\Quorvane\Kestrane\Agent' 'Installed Path')"
    for _ in $(seq 50); do "$r/opt/KSTAgent/kstctl" status >/dev/null 2>&1 && break; sleep 0.2; done
    "$r/opt/KSTAgent/kstctl" checkin --wait | sed 's/^/  kstctl | /'
    after=$("$KSTSERVER" agents "$srv" | grep -c . || true)
    echo "  the server knows $after agents (before: $before)"
    [ "$after" -gt "$before" ]
    "$r/opt/KSTAgent/kstsetup" /remove /showui=0
    for _ in $(seq 100); do [ -e "$r/opt/KSTAgent" ] || break; sleep 0.1; done
    [ ! -e "$r/opt/KSTAgent" ] || { echo "  the agent's folder is still there" >&2; exit 1; }
    ! "$BUILD/tools/kstreg/kstreg" get 'HKLM\SOFTWARE\Quorvane\Kestrane\Agent' 'Installed Path' >/dev/null 2>&1
    [ -z "$(ls "$r/etc/xdg/autostart")" ]
    echo "  removed: no folder, no agent key, no autostart entries left"
  )
}

# Asks the agent for a contact every second until "$@" succeeds, at most $1 seconds: a contact
# brings the published policy, whose enforcement queues the requests that the next one carries.
contacts_until() {
  local secs=$1 i
  shift
  for ((i = 0; i < secs; i++)); do
    "$@" && return 0
    "$KSTCTL" checkin >/dev/null 2>&1 || true
    sleep 1
  done
  "$@"
}
sample_key='HKLM\SOFTWARE\Quorvane\Kestrane\Application Plugins\KstSmplW2100'
sample_unregistered() { ! "$KSTREG" get "$sample_key" "Plugin Path" >/dev/null 2>&1; }
sample_installed_in() {
  [ "$("$KSTREG" get "$sample_key" "Plugin Path" 2>/dev/null)" = "$1/kstsmplw.so" ] &&
    "$KSTCTL" plugins | grep -q '^KstSmplW2100 .* loaded'
}
show_deployments() {
  if "$KSTCTL" --help 2>&1 | grep -q '^  deployments'; then
    "$KSTCTL" deployments | sed 's/^/  deploy | /'
  fi
}

# Deployment by policy alone. The wide sample that stage plugins registered by hand goes first
# (its own uninstall command, register-samples.sh --remove, as the policy's removal runs it);
# then the server's package of it is installed into a folder the policy names, and removed.
stage_deploy() {
  say "deployment by policy alone: the server's package KstSmplW2100\\2.1.0\\0409 installed, reported and removed"
  local target="$tmp/opt/KstSmplW" p
  "$KSTSERVER" package list "$srv" | sed 's/^/  package| /'
  echo "  ForceUninstall: the policy removes the samples registered by hand in stage plugins"
  "$KSTSERVER" policy set "$srv" KstSmplW2100 . Platforms Linux | sed 's/^/  policy | /'
  "$KSTSERVER" policy set "$srv" KstSmplW2100 . ForceUninstall 1 | sed 's/^/  policy | /'
  "$KSTSERVER" publish "$srv" | sed 's/^/  policy | /'
  contacts_until 60 sample_unregistered || { echo "demo: ForceUninstall did not remove the wide sample" >&2; return 1; }
  echo "  ForceInstall: the agent requests the package, runs its installer, which copies the plugin into $target"
  "$KSTSERVER" policy unset "$srv" KstSmplW2100 . ForceUninstall | sed 's/^/  policy | /'
  for p in "InstallPackage=KstSmplW2100\\2.1.0\\0409" "InstallCommandline=$target" "ForceInstall=1"; do
    "$KSTSERVER" policy set "$srv" KstSmplW2100 . "${p%%=*}" "${p#*=}" | sed 's/^/  policy | /'
  done
  "$KSTSERVER" publish "$srv" | sed 's/^/  policy | /'
  contacts_until 90 sample_installed_in "$target" || { echo "demo: ForceInstall did not install the wide sample" >&2; return 1; }
  "$KSTCTL" plugins | grep '^KstSmplW2100' | sed 's/^/  plugins| /'
  echo "  registered: $("$KSTREG" get "$sample_key" "Plugin Path")"
  "$KSTSERVER" received "$srv" "$guid" | grep -E '^PackageRequest' | sed 's/^/  server | /'
  show_deployments
  local mark
  mark=$(lines "$slog")
  "$KSTCTL" send-props | sed 's/^/  kstctl | /'
  wait_for "FullProps applied" 20 "$slog" "$mark"
  "$KSTSERVER" props "$srv" "$guid" | tr -d '\r' | grep -A4 -F '[KstSmplW2100\Status]' | sed 's/^/  props  | /'
  echo "  ForceUninstall: the product's own uninstall command takes its registration and files away"
  "$KSTSERVER" policy unset "$srv" KstSmplW2100 . ForceInstall | sed 's/^/  policy | /'
  "$KSTSERVER" policy set "$srv" KstSmplW2100 . ForceUninstall 1 | sed 's/^/  policy | /'
  "$KSTSERVER" publish "$srv" | sed 's/^/  policy | /'
  contacts_until 60 sample_unregistered || { echo "demo: ForceUninstall did not remove the installed sample" >&2; return 1; }
  [ ! -e "$target/kstsmplw.so" ] || { echo "demo: the sample's files are still in $target" >&2; return 1; }
  echo "  removed: no registration, and $target is gone"
  show_deployments
  sleep 0.5
}

# The tray program as the desktop user sees it. Under a virtual X display with a notification
# area (xvfb and trayer, from the setup script) its icon must appear there and a screenshot is
# kept; without them it runs on Qt's offscreen platform. Either way a second copy must end with
# 1 at once, and the agent must go on running.
stage_tray() {
  say "the tray program: one copy per session, its icon in the notification area"
  if [ ! -x "$BUILD/tray/ksttray" ]; then
    echo "  skipped: ksttray is not built here (Qt 6 Widgets missing; scripts/setup.sh installs it)"
    return 0
  fi
  cp "$BUILD/tray/ksttray" "$agent/"
  sed -i 's/^\[Agent\]\r\?$/&\nShowAgentUI=1/' "$agent/Agent.ini"
  export KST_USER_RUNTIME_DIR="$tmp/user"
  local display="" how
  if command -v Xvfb >/dev/null && command -v trayer >/dev/null; then
    Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
    tray_pids="$tray_pids $!"
    for _ in $(seq 50); do [ -s "$tmp/display" ] && break; sleep 0.1; done
    display=":$(cat "$tmp/display" 2>/dev/null)"
  fi
  if [ "$display" != ":" ] && [ -n "$display" ]; then
    DISPLAY=$display trayer --edge bottom --align right --widthtype pixel --width 120 --height 28 \
      --transparent false --tint 0x404040 >"$tmp/trayer.log" 2>&1 &
    tray_pids="$tray_pids $!"
    sleep 1
    how="under the virtual display $display with a notification area"
    DISPLAY=$display "$agent/ksttray" >"$tmp/tray.log" 2>&1 &
  else
    echo "  no Xvfb or trayer here (scripts/setup.sh installs them): Qt's offscreen platform, no icon"
    how="on Qt's offscreen platform"
    QT_QPA_PLATFORM=offscreen "$agent/ksttray" >"$tmp/tray.log" 2>&1 &
  fi
  local tray_pid=$!
  tray_pids="$tray_pid $tray_pids"
  local i
  for ((i = 0; i < 100; i++)); do [ -S "$KST_USER_RUNTIME_DIR/KSTAgent32Class.sock" ] && break; sleep 0.1; done
  [ -S "$KST_USER_RUNTIME_DIR/KSTAgent32Class.sock" ] || { echo "demo: the tray program did not start" >&2; return 1; }
  echo "  ksttray runs $how (pid $tray_pid); its lock and endpoint are in $KST_USER_RUNTIME_DIR"
  local rc=0
  QT_QPA_PLATFORM=offscreen "$agent/ksttray" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 1 ] || { echo "demo: a second ksttray ended with $rc, not 1" >&2; return 1; }
  echo "  a second copy ended at once with exit code 1"
  if [ -n "$display" ] && [ "$display" != ":" ]; then
    if command -v xwininfo >/dev/null; then
      for ((i = 0; i < 50; i++)); do
        DISPLAY=$display xwininfo -root -tree | grep -q '"ksttray": ("ksttray" "ksttray")' && break
        sleep 0.1
      done
      DISPLAY=$display xwininfo -root -tree | grep -q '"ksttray": ("ksttray" "ksttray")' ||
        { echo "demo: the icon did not appear in the notification area" >&2; return 1; }
      echo "  the icon sits in the notification area"
    fi
    if command -v import >/dev/null; then
      DISPLAY=$display import -window root "$tmp/tray.png" && echo "  screenshot: $tmp/tray.png"
    fi
  fi
  "$KSTCTL" status >/dev/null || { echo "demo: the agent stopped while the tray ran" >&2; return 1; }
  local p
  for p in $tray_pids; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  tray_pids=""
  echo "  the tray program was ended; the agent keeps running"
}

for stage in "${STAGES[@]}"; do
  "stage_$stage"
done
stage=""

if [ "$KEEP" = 1 ]; then
  kill "$follow_pid" 2>/dev/null || true
  follow_pid=""
  say "both keep running (agent pid $agent_pid, server pid $server_pid). Try, one command a line:"
  cat <<EOF
  export KST_REGISTRY=$KST_REGISTRY KST_RUNTIME_DIR=$KST_RUNTIME_DIR KST_LOG_DIR=$KST_LOG_DIR KST_FAMILY=9x
  $KSTCTL status
  $KSTCTL log --follow
  $KSTCTL checkin
  $KSTSERVER agents $srv
  $KSTSERVER ping $srv $guid
  $KSTSERVER props $srv $guid
  $KSTCTL plugins
  $KSTCTL tasks
  $KSTSERVER task list $srv
  $KSTCTL stop    # stops the agent
  kill $server_pid    # stops the server
  rm -rf $tmp    # when done
EOF
  exit 0
fi

say "stopping the agent and the server"
"$KSTCTL" stop | sed 's/^/  kstctl | /' || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
sleep 0.3
