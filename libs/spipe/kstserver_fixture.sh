#!/usr/bin/env bash
# The Linux reference server on loopback for the secure pipe's Windows tests (a CTest fixture:
# the tests run under Wine and read what this leaves in DIR).
#   kstserver_fixture.sh start DIR KSTSERVER   a fresh server folder DIR/srv, served on a free
#                                               port (DIR/port); the agents' listener port in
#                                               DIR/agent-port; the server's log DIR/server.log;
#                                               the program's path DIR/kstserver
#   kstserver_fixture.sh stop DIR              ends the server this script started
set -euo pipefail
verb="$1" dir="$2"
stop() {
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
}
case "$verb" in
  start)
    exe="$3"
    [ -x "$exe" ] || { echo "no kstserver at $exe (build the default preset's kstserver first)" >&2; exit 1; }
    stop
    rm -rf "$dir"
    mkdir -p "$dir"
    for attempt in 1 2 3 4 5 6 7 8; do
      port=$((20000 + RANDOM % 20000))
      agentPort=$((40000 + RANDOM % 20000))
      rm -rf "$dir/srv"
      # No sample product: the exchanges stay small.
      KST_SAMPLE_PLUGIN=/nonexistent "$exe" init "$dir/srv" --port "$port" >/dev/null
      sed -i "s/^AgentHttpPort=.*/AgentHttpPort=$agentPort/" "$dir/srv/SiteInfo.ini"
      "$exe" run "$dir/srv" --port "$port" --log "$dir/server.log" >/dev/null 2>&1 &
      echo $! >"$dir/pid"
      for _ in $(seq 50); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
          echo "$port" >"$dir/port"
          echo "$agentPort" >"$dir/agent-port"
          echo "$exe" >"$dir/kstserver"
          exit 0
        fi
        kill -0 "$(cat "$dir/pid")" 2>/dev/null || break  # the port was taken: another one
        sleep 0.1
      done
      stop
    done
    echo "kstserver did not start" >&2
    exit 1
    ;;
  stop) stop ;;
  *) echo "usage: kstserver_fixture.sh start DIR KSTSERVER | stop DIR" >&2; exit 2 ;;
esac
