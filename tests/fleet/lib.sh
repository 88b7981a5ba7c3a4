# The fleet's machines: network namespaces joined by a bridge, the server in one of them, one
# agent in each of the others, and the faults put on their wires. Sourced by scripts/fleet.sh.
#
# Every name made here starts with $FL_PREFIX (unique to this run) and every process started
# here has its pid in $FL_DIR/pids, so clean-up removes only what this run made.

FL_NET=10.201            # the fleet's /16; nothing outside the namespaces uses it
FL_SERVER_IP=$FL_NET.0.1
FL_PORT=8443
FL_PING_PORT=8081

fl_log() { printf '%s fleet: %s\n' "$(date -u +%H:%M:%S)" "$*"; }
fl_die() { fl_log "$*" >&2; exit 1; }

fl_ns_br() { echo "${FL_PREFIX}br"; }
fl_ns_srv() { echo "${FL_PREFIX}srv"; }
fl_ns_agent() { echo "${FL_PREFIX}a$1"; }
fl_agent_ip() { echo "$FL_NET.$(( $1 / 200 + 1 )).$(( $1 % 200 + 1 ))"; }
fl_agent_dir() { echo "$FL_DIR/a$1"; }

fl_note_pid() { echo "$1 $2" >>"$FL_DIR/pids"; }

# Whether this machine lets us make namespaces, veth pairs and nftables rules at all.
fl_can_run() {
  local probe="${FL_PREFIX}probe"
  [ "$(id -u)" -eq 0 ] || { echo "not root"; return 1; }
  for t in ip nft vde_switch vde_plug2tap wirefilter python3 sqlite3 ping; do
    command -v "$t" >/dev/null || { echo "$t missing (scripts/setup.sh installs it)"; return 1; }
  done
  ip netns add "$probe" 2>/dev/null || { echo "cannot make a network namespace"; return 1; }
  local why=""
  ip -n "$probe" link add p0 type veth peer name p1 2>/dev/null || why="cannot make a veth pair"
  [ -z "$why" ] && { ip netns exec "$probe" nft add table inet t 2>/dev/null || why="nftables does not work"; }
  [ -z "$why" ] && { ip -n "$probe" tuntap add dev t0 mode tap 2>/dev/null || why="cannot make a tap device"; }
  ip netns del "$probe"
  [ -z "$why" ] || { echo "$why"; return 1; }
}

# The bridge namespace and the server namespace. The server's wire goes through vde
# (tap - switch - wirefilter - switch - tap), so that delay and jitter can be put on it.
fl_make_core() {
  local br srv v="$FL_DIR/vde"
  br=$(fl_ns_br)
  srv=$(fl_ns_srv)
  mkdir -p "$v"
  ip netns add "$br"
  ip netns add "$srv"
  ip -n "$br" link set lo up
  ip -n "$br" link add br0 type bridge
  ip -n "$br" link set br0 up
  ip -n "$srv" link set lo up
  ip -n "$srv" tuntap add dev tap0 mode tap
  ip -n "$srv" addr add "$FL_SERVER_IP/16" dev tap0
  ip -n "$srv" link set tap0 up
  ip -n "$br" tuntap add dev stap mode tap
  ip -n "$br" link set stap master br0
  ip -n "$br" link set stap up
  # Sysctls inside our namespaces only: a backlog that takes a whole fleet's reconnects.
  ip netns exec "$srv" sysctl -q -w net.core.somaxconn=65535 net.ipv4.tcp_max_syn_backlog=65535 >/dev/null || true
  for s in s1 s2; do
    vde_switch -s "$v/$s" -n 8 -d -p "$v/$s.pid" -M "$v/$s.mgmt" >/dev/null 2>&1 || fl_die "vde_switch failed"
    fl_wait_file "$v/$s.pid" && fl_note_pid "$(cat "$v/$s.pid")" "vde_switch $s"
  done
  ip netns exec "$srv" vde_plug2tap -s "$v/s1" -d -P "$v/plug-srv.pid" tap0 || fl_die "vde_plug2tap (server) failed"
  ip netns exec "$br" vde_plug2tap -s "$v/s2" -d -P "$v/plug-br.pid" stap || fl_die "vde_plug2tap (bridge) failed"
  wirefilter -v "$v/s1:$v/s2" -M "$v/wf.mgmt" --daemon --pidfile "$v/wf.pid" >/dev/null 2>&1 || fl_die "wirefilter failed"
  for f in plug-srv plug-br wf; do fl_wait_file "$v/$f.pid" && fl_note_pid "$(cat "$v/$f.pid")" "vde $f"; done
}

fl_wait_file() {
  local i
  for i in $(seq 50); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# Delay and jitter on the server's wire, both ways: "200+50" is 200 ms plus or minus 50.
fl_wire_delay() {
  python3 - "$FL_DIR/vde/wf.mgmt" "$1" <<'EOF'
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
time.sleep(0.2)
s.recv(65536)
s.sendall(("delay %s\n" % sys.argv[2]).encode())
time.sleep(0.3)
out = s.recv(65536).decode(errors="replace")
if "1000 Success" not in out:
    sys.exit("wirefilter refused: " + out.strip())
EOF
}

# Agent namespace i with its veth into the bridge.
fl_make_agent_ns() {
  local i=$1 ns br
  ns=$(fl_ns_agent "$i")
  br=$(fl_ns_br)
  ip netns add "$ns"
  ip link add "a$i" netns "$br" type veth peer name eth0 netns "$ns"
  ip -n "$br" link set "a$i" master br0
  ip -n "$br" link set "a$i" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$(fl_agent_ip "$i")/16" dev eth0
  ip -n "$ns" link set eth0 up
}

fl_server_init() {
  "$FL_BIN/server/kstserver" init "$FL_DIR/server" --port "$FL_PORT" >/dev/null || fl_die "kstserver init failed"
  sed -i "s/^Address=.*/Address=$FL_SERVER_IP/" "$FL_DIR/server/SiteInfo.ini"
}

fl_server_start() {
  ip netns exec "$(fl_ns_srv)" "$FL_BIN/server/kstserver" run "$FL_DIR/server" --address "$FL_SERVER_IP" \
    --port "$FL_PORT" --per-peer 0 --log "$FL_DIR/server.log" >>"$FL_DIR/server.out" 2>&1 &
  FL_SERVER_PID=$!
  echo "$FL_SERVER_PID" >"$FL_DIR/server.pid"
  fl_note_pid "$FL_SERVER_PID" kstserver
  local k
  for k in $(seq 100); do
    grep -q "listening on" "$FL_DIR/server.out" 2>/dev/null && [ "$(grep -c 'listening on' "$FL_DIR/server.out")" -ge "${FL_SERVER_STARTS:-1}" ] && break
    kill -0 "$FL_SERVER_PID" 2>/dev/null || fl_die "kstserver did not start: $(tail -3 "$FL_DIR/server.out")"
    sleep 0.1
  done
  FL_SERVER_STARTS=$(( ${FL_SERVER_STARTS:-1} + 1 ))
}

# Stops the server: TERM and wait (a clean stop), or "-9" for a kill at any point.
fl_server_stop() {
  [ -n "${FL_SERVER_PID:-}" ] || return 0
  kill "${1:--TERM}" "$FL_SERVER_PID" 2>/dev/null || true
  wait "$FL_SERVER_PID" 2>/dev/null || true
  FL_SERVER_PID=""
}

# Agent i's folders: the agent directory (program, site, keys, settings) and its own registry,
# runtime folder and logs.
fl_agent_prepare() {
  local i=$1 d
  d=$(fl_agent_dir "$i")
  mkdir -p "$d/agent" "$d/root/run" "$d/root/logs"
  ln "$FL_BIN/service/kstsvc" "$d/agent/kstsvc" 2>/dev/null || cp "$FL_BIN/service/kstsvc" "$d/agent/kstsvc"
  ln "$FL_BIN/service/agentres.so" "$d/agent/agentres.so" 2>/dev/null || cp "$FL_BIN/service/agentres.so" "$d/agent/"
  cp "$FL_DIR/server/SiteInfo.ini" "$FL_DIR/server/srpubkey.bin" "$d/agent/"
  printf '[Agent]\r\nSoftwareID=KSTAGENT1000\r\n[Network]\r\nCheckNetworkMessageInterval=%s\r\nbEnableAgentPing=1\r\nNetworkServerTimeout=%s\r\n' \
    "$FL_INTERVAL" "${FL_NET_TIMEOUT:-10}" >"$d/agent/Agent.ini"
}

fl_agent_env() {
  local d
  d=$(fl_agent_dir "$1")
  echo "KST_REGISTRY=$d/root/registry.db KST_RUNTIME_DIR=$d/root/run KST_LOG_DIR=$d/root/logs" \
    "KST_EVENTLOG_FILE=$d/root/events.log KST_FAMILY=9x"
}

fl_agent_start() {
  local i=$1 d
  d=$(fl_agent_dir "$i")
  # shellcheck disable=SC2046
  (cd "$d/agent" && exec ip netns exec "$(fl_ns_agent "$i")" env -u NOTIFY_SOCKET $(fl_agent_env "$i") \
     ./kstsvc -runasexe >>"$d/root/stdout" 2>&1) &
  FL_AGENT_PID[$i]=$!
  fl_note_pid "$!" "agent $i"
}

fl_agent_kill() {
  local i=$1 sig=${2:--TERM} p=${FL_AGENT_PID[$1]:-}
  [ -n "$p" ] || return 0
  kill "$sig" "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  FL_AGENT_PID[$i]=""
}

# kstctl against agent i (its registry and runtime folder), inside its namespace.
fl_kstctl() {
  local i=$1
  shift
  # shellcheck disable=SC2046
  ip netns exec "$(fl_ns_agent "$i")" env $(fl_agent_env "$i") "$FL_BIN/tools/kstctl/kstctl" "$@"
}

# The GUID agent i holds in its registry ("" before its first start).
fl_agent_guid() {
  local db
  db="$(fl_agent_dir "$1")/root/registry.db"
  [ -f "$db" ] || return 0
  "$FL_BIN/tools/kstreg/kstreg" --registry "$db" get 'SOFTWARE\Quorvane\Kestrane\Agent' AgentGUID 2>/dev/null || true
}

fl_server_agents() { "$FL_BIN/server/kstserver" agents "$FL_DIR/server" 2>/dev/null; }

# Server CPU and memory, once a second, into $FL_DIR/server.samples: epoch utime stime rss_kb.
fl_sampler_start() {
  (
    while :; do
      p=$(cat "$FL_DIR/server.pid" 2>/dev/null || true)
      if [ -n "$p" ] && [ -r "/proc/$p/stat" ]; then
        read -r -a f <"/proc/$p/stat" || true
        rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
        echo "$(date +%s.%N) ${f[13]:-0} ${f[14]:-0} ${rss:-0}"
      fi
      sleep 1
    done
  ) >>"$FL_DIR/server.samples" 2>/dev/null &
  fl_note_pid "$!" sampler
}

# Everything this run made: its processes (by pid, children first), nftables rules go with
# the namespaces, then the namespaces and the folder.
fl_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "${FL_DIR:-}" ] || exit "$rc"
  if [ -n "${FL_SLEEP_PID:-}" ]; then kill "$FL_SLEEP_PID" 2>/dev/null || true; fi
  if [ -f "$FL_DIR/pids" ]; then
    tac "$FL_DIR/pids" | while read -r p what; do kill -TERM "$p" 2>/dev/null || true; done
    sleep 1
    tac "$FL_DIR/pids" | while read -r p what; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^${FL_PREFIX}" || true); do
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ "${FL_KEEP:-0}" = 1 ]; then
    fl_log "kept $FL_DIR"
  else
    rm -rf "$FL_DIR"
  fi
  exit "$rc"
}
