# The fleet's scenarios. Each drives the fleet, notes its times in $FL_DIR/marks and lets
# report.py print the figures and the pass/fail line (its exit status is the scenario's).

# A sleep that a stop signal cuts short: bash runs its traps only between commands, and
# `wait` is one that a signal ends.
fl_sleep() {
  sleep "$1" &
  FL_SLEEP_PID=$!
  wait "$FL_SLEEP_PID" || true
}

fl_mark() { echo "$1 $(date +%s.%N)" >>"$FL_DIR/marks"; }
fl_report() { python3 "$ROOT/tests/fleet/report.py" "$1" "$FL_DIR" "$N" "$FL_INTERVAL" "${@:2}"; }

# Waits until `report.py check-NAME` says done (exit 0), at most $2 seconds.
fl_wait_until() {
  local what=$1 limit=$2 end
  end=$(( $(date +%s) + limit ))
  while [ "$(date +%s)" -lt "$end" ]; do
    fl_report "check-$what" "${@:3}" && return 0
    fl_sleep 1
  done
  return 1
}

# Each agent's GUID, as "i GUID" lines in $FL_DIR/guids.
fl_note_guids() {
  local i
  : >"$FL_DIR/guids.$1"
  for i in $(seq "$N"); do echo "$i $(fl_agent_guid "$i")" >>"$FL_DIR/guids.$1"; done
}

# One server package per agent (answered by the agent with its properties), so that what
# the server queued can be counted back out of its log. Appends "GUID ID" to $FL_DIR/queued.
fl_queue_packages() {
  local g
  for g in $(awk '{print $2}' "$FL_DIR/guids.enroll"); do
    "$FL_BIN/server/kstserver" send "$FL_DIR/server" "$g" RequestProps --info PropsVersion=0 |
      awk '/^queued/ {print $6, $4}' >>"$FL_DIR/queued"
  done
}

sc_enroll() {
  fl_log "enroll: starting $N new agents"
  fl_mark enroll-start
  local i
  for i in $(seq "$N"); do fl_agent_start "$i"; done
  # The first contact is drawn within the interval (at most 600 s).
  local first=$(( FL_INTERVAL < 600 ? FL_INTERVAL : 600 ))
  fl_wait_until enroll $(( first + 60 )) || true
  fl_mark enroll-end
  fl_note_guids enroll
  fl_report enroll
}

sc_steady() {
  fl_log "steady: $FL_STEADY s of regular check-ins every $FL_INTERVAL s"
  fl_mark steady-start
  fl_sleep "$FL_STEADY"
  fl_mark steady-end
  # An exchange that failed late in the window is retried after it, up to a retry delay
  # (at most half the interval and 38 s) later, and more if that one fails too.
  fl_wait_until steady $(( 2 * FL_INTERVAL + 60 )) || true
  fl_mark steady-settled
  fl_report steady
}

sc_wake() {
  fl_log "wake: the server pings all $N agents (AgentPingRandInterval $FL_WAKE_WITHIN s)"
  fl_mark wake-start
  : >"$FL_DIR/pings"
  # A few pings at a time, each noted with its own time; the agent's contact must follow it.
  awk '{print $2}' "$FL_DIR/guids.enroll" | xargs -P 8 -I{} sh -c \
    'ip netns exec "$0" "$1" ping "$2" {} --within "$3" >/dev/null 2>&1 && echo "{} $(date +%s.%N)" >>"$4"' \
    "$(fl_ns_srv)" "$FL_BIN/server/kstserver" "$FL_DIR/server" "$FL_WAKE_WITHIN" "$FL_DIR/pings"
  fl_wait_until wake $(( FL_WAKE_WITHIN + 30 )) "$FL_WAKE_WITHIN" || true
  fl_mark wake-end
  fl_report wake "$FL_WAKE_WITHIN"
}

sc_outage() {
  fl_log "outage: the server stops for $FL_OUTAGE s"
  fl_mark outage-down
  fl_server_stop -TERM
  : >"$FL_DIR/queued"
  fl_queue_packages
  fl_sleep "$FL_OUTAGE"
  fl_mark outage-up
  fl_server_start
  fl_wait_until outage $(( 6 * FL_INTERVAL + 300 )) || true
  fl_mark outage-end
  fl_report outage
}

# nftables rules of our own table in agent i's namespace (gone with the namespace).
fl_fault() {
  local i=$1 rules=$2
  ip netns exec "$(fl_ns_agent "$i")" nft -f - <<NFT
table inet kstfl_fault
delete table inet kstfl_fault
table inet kstfl_fault {
  chain in {
    type filter hook input priority 0;
    $3
  }
  chain out {
    type filter hook output priority 0;
    $rules
  }
}
NFT
}
fl_heal() { ip netns exec "$(fl_ns_agent "$1")" nft delete table inet kstfl_fault 2>/dev/null || true; }

sc_lossy() {
  fl_log "lossy: 10 % loss on every agent's wire, 200 ms +- 50 ms delay on the server's, for $FL_LOSSY s"
  local i
  for i in $(seq "$N"); do
    fl_fault "$i" "numgen random mod 100 < 10 drop" "numgen random mod 100 < 10 drop"
  done
  fl_wire_delay 200+50 || fl_log "lossy: the delay could not be set"
  # What the wire does now, seen from agent 1 (ICMP crosses the same rules and delay).
  ip netns exec "$(fl_ns_agent 1)" ping -c 40 -i 0.2 -q "$FL_SERVER_IP" 2>&1 |
    awk '/packet loss|rtt/ {printf "lossy: wire from agent 1: %s\n", $0}' || true
  fl_mark lossy-start
  : >"$FL_DIR/queued"
  fl_queue_packages
  fl_sleep "$FL_LOSSY"
  # What was queued must come through while the faults stay on.
  fl_wait_until lossy $(( 4 * FL_INTERVAL + 120 )) || true
  fl_mark lossy-end
  for i in $(seq "$N"); do fl_heal "$i"; done
  fl_wire_delay 0 || true
  # An agent whose exchange failed late comes again on its retry or its next contact.
  fl_wait_until lossy_settled $(( 2 * FL_INTERVAL + 60 )) || true
  fl_report lossy
}

sc_partition() {
  local cut=$(( N / 2 )) i
  fl_log "partition: agents 1..$cut cut off from the server for $FL_PARTITION s"
  : >"$FL_DIR/cut"
  for i in $(seq "$cut"); do
    fl_fault "$i" "ip daddr $FL_SERVER_IP drop" "ip saddr $FL_SERVER_IP drop"
    echo "$i" >>"$FL_DIR/cut"
  done
  fl_mark partition-start
  : >"$FL_DIR/queued"
  fl_queue_packages
  fl_sleep "$FL_PARTITION"
  fl_mark partition-heal
  for i in $(seq "$cut"); do fl_heal "$i"; done
  fl_wait_until partition $(( 2 * FL_INTERVAL + 120 )) || true
  fl_mark partition-end
  fl_report partition
}

# kill -9 of agents (each right after it was asked to check in, so mostly mid-exchange) and
# of the server (while a burst of check-ins runs), each restarted at once; packages queued
# all along. At the end: every store readable, every package taken exactly once, no new GUID.
sc_crash() {
  fl_log "crash: kill -9 of agents and of the server for $FL_CRASH s"
  fl_mark crash-start
  : >"$FL_DIR/queued"
  : >"$FL_DIR/kills"
  local end=$(( $(date +%s) + FL_CRASH )) next_server=$(( $(date +%s) + FL_CRASH / 4 )) i j g
  while [ "$(date +%s)" -lt "$end" ]; do
    g=$(awk -v r=$(( RANDOM % N + 1 )) 'NR == r {print $2}' "$FL_DIR/guids.enroll")
    "$FL_BIN/server/kstserver" send "$FL_DIR/server" "$g" RequestProps --info PropsVersion=0 |
      awk '/^queued/ {print $6, $4}' >>"$FL_DIR/queued"
    i=$(( RANDOM % N + 1 ))
    fl_kstctl "$i" checkin >/dev/null 2>&1 || true
    sleep "0.$(( RANDOM % 10 ))"
    fl_agent_kill "$i" -KILL
    echo "agent $i $(date +%s.%N)" >>"$FL_DIR/kills"
    fl_agent_start "$i"
    if [ "$(date +%s)" -ge "$next_server" ]; then
      local burst=()
      for j in $(seq 1 $(( N < 8 ? N : 8 ))); do
        fl_kstctl $(( RANDOM % N + 1 )) checkin >/dev/null 2>&1 &
        burst+=("$!")
      done
      sleep "0.$(( RANDOM % 10 ))"
      fl_server_stop -KILL
      echo "server $(date +%s.%N)" >>"$FL_DIR/kills"
      wait "${burst[@]}" 2>/dev/null || true
      sleep 1
      fl_server_start
      next_server=$(( $(date +%s) + FL_CRASH / 4 ))
    fi
    sleep "0.$(( RANDOM % 10 ))"
  done
  fl_mark crash-calm
  fl_log "crash: waiting for every queued package"
  fl_wait_until crash $(( 4 * FL_INTERVAL + 180 )) || true
  fl_mark crash-end
  # Stores: the server's and each agent's registry, read while the processes run.
  : >"$FL_DIR/stores"
  echo "server $(sqlite3 -readonly "$FL_DIR/server/kstserver.db" 'pragma integrity_check' 2>&1 | head -1)" >>"$FL_DIR/stores"
  for i in $(seq "$N"); do
    echo "agent$i $(sqlite3 -readonly "$(fl_agent_dir "$i")/root/registry.db" 'pragma integrity_check' 2>&1 | head -1)" >>"$FL_DIR/stores"
    kill -0 "${FL_AGENT_PID[$i]}" 2>/dev/null || echo "agent$i not running" >>"$FL_DIR/stores"
  done
  fl_note_guids crash
  fl_server_agents >"$FL_DIR/agents.crash" || true
  fl_report crash
}
