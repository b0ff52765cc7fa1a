#!/bin/sh
# The control commands of refserver on the simulated second host, run there
# through ssh by the target's commands (see remote_target_test.cc):
#   second_host.sh HOST_DIR ACTION NAME [ARGS...]
# HOST_DIR holds each server's pid file, data folder and log. Prints what
# docs/targets.md asks of each command:
#   status      "running PID", "stopped PID" (SIGSTOP'd) or "gone"
#   linkStatus  "dropped N" while cut (nft's counter), else "up"
set -eu
dir=$1 action=$2 name=$3
shift 3
pidfile="$dir/$name.pid"
table="tarnwick_second_host_$name"

# The server's pid where it still runs (a zombie or another program is gone).
live_pid() {
  [ -s "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [ -r "/proc/$pid/stat" ] || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  case "$stat" in *"(refserver) Z"*) return 1 ;; *"(refserver) "*) echo "$pid" ;; *) return 1 ;; esac
}

state_of() {
  sed 's/.*) \(.\).*/\1/' "/proc/$1/stat"
}

# start|restart NAME PORT CAP_MB BIN [REFSERVER ARGS...]: in the background,
# in a session of its own; start on an empty data folder, restart on the same.
launch() {
  port=$1 cap=$2 bin=$3
  shift 3
  if live_pid >/dev/null; then echo "$name is already running" >&2; exit 1; fi
  [ "$action" = start ] && rm -rf "$dir/$name-data"
  mkdir -p "$dir/$name-data"
  setsid "$bin/refserver" --listen "127.0.0.1:$port" --data-dir "$dir/$name-data" --memory-cap-mb "$cap" "$@" \
    >>"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$pidfile"
}

wait_gone() {
  for _ in $(seq 100); do live_pid >/dev/null || return 0; sleep 0.05; done
  return 1
}

case "$action" in
  start|restart) launch "$@" ;;
  stop)
    if pid=$(live_pid); then
      kill -CONT "$pid"; kill -TERM "$pid"
      wait_gone || { kill -KILL "$pid"; wait_gone; }
    fi
    rm -f "$pidfile"
    nft delete table inet "$table" 2>/dev/null || true ;;
  status)
    if pid=$(live_pid); then
      if [ "$(state_of "$pid")" = T ]; then echo "stopped $pid"; else echo "running $pid"; fi
    else
      echo gone
    fi ;;
  pause) kill -STOP "$(live_pid)" ;;
  resume) kill -CONT "$(live_pid)" ;;
  kill) kill -KILL "$(live_pid)"; wait_gone ;;
  cut)
    port=$1
    nft -f - <<RULES
table inet $table {
  chain input {
    type filter hook input priority -5; policy accept;
    tcp dport $port counter drop
    tcp sport $port counter drop
  }
}
RULES
    ;;
  heal) nft delete table inet "$table" ;;
  linkStatus)
    if rules=$(nft list table inet "$table" 2>/dev/null); then
      echo "dropped $(echo "$rules" | awk '{for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1)} END {print n + 0}')"
    else
      echo up
    fi ;;
  *) echo "unknown action $action" >&2; exit 2 ;;
esac
