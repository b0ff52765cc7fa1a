#!/usr/bin/env bash
# Plays Redis configurations under the load-test programs by hand, with the
# Redis client library loaded in place of ours, and prints one line per run:
# configuration, program, exit status, verdict line. Until the suite runner
# plays targets itself, this is how CONFIGURATIONS.md was measured.
#
# Uses the fixed ports 9005/9006 and the crash log folder: run it inside an
# isolated namespace, e.g. /work/tools/isolated backends/redis/try-configurations.sh [--full] [NAME...]
# Every redis-server it starts listens on 127.0.0.1 in a temporary folder and
# is stopped on the way out.
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-$PWD/build}
bin=$build/bin
export LD_LIBRARY_PATH=$build/backends/redis/rev1:$build/backends/redis/rev2${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
full=0
if [ "${1:-}" = "--full" ]; then full=1; shift; fi
work=$(mktemp -d /tmp/tarnwick-redis-try-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# start PORT DIR ARGS...: a redis-server in DIR on PORT, ready when this returns.
start() {
  local port=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  redis-server --port "$port" --bind 127.0.0.1 --dir "$dir" --save "" --appendonly no \
    --repl-diskless-sync-delay 0 --logfile "$dir/redis.log" "$@" &
  pids+=($!)
  eval "pid_$port=$!"
  for _ in $(seq 200); do
    [ "$(redis-cli -p "$port" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.05
  done
  echo "redis-server on $port did not start" >&2
  return 1
}
stop() { local pid_var=pid_$1; kill -9 "${!pid_var}" 2>/dev/null; wait "${!pid_var}" 2>/dev/null; }
cli() { redis-cli -p "$@"; }

# play NAME PROGRAM ARGS...: runs the program, prints the status and verdict line.
play() {
  local name=$1 program=$2
  shift 2
  local out=$work/$name.$program.out
  timeout 600 "$bin/$program" "$@" >"$out" 2>&1
  local status=$?
  local verdict
  verdict=$(grep -E "^Verdict: |^  no cross-project leaks|^  total writers|^  no hard read|^RESULT|^FAIL|^PASS|Permanent fails|Matched content" "$out" | tr '\n' ' ' | cut -c1-200)
  printf '%-34s %-32s status=%-3s %s\n' "$name" "$program" "$status" "$verdict"
  cp "$out" "${RESULTS_DIR:-/tmp}/tarnwick-redis-$name.$program.out" 2>/dev/null || true
}

args() { if [ $full = 1 ]; then echo "$1"; else echo "$2"; fi; }
cap() { if [ $full = 1 ]; then echo "$1"; else echo "$2"; fi; }

integrity() {  # POLICY-NAME REDIS-ARGS...
  local name=$1; shift
  start 9005 "$work/$name" "$@"
  play "$name" integrity_check $(args "40000 3" "6000 1")
  stop 9005
}
pinned() {  # NAME RESIDENCY(pinned|evictable) REDIS-ARGS...  ("settings" created beforehand)
  local name=$1 pin=$2; shift 2
  start 9005 "$work/$name" "$@"
  cli 9005 HSET tw:c:default settings "$pin" >/dev/null
  play "$name" pinned_check $(args "30 4 200" "4 2 200")
  stop 9005
}
crash() {  # NAME REDIS-ARGS...
  local name=$1; shift
  local docs; docs=$(args 20000 6000)
  local log=/tmp/tarnwick-loadtest-crash/inserted.log
  rm -f "$log"
  start 9005 "$work/$name" "$@"
  "$bin/crash_inserter" "$docs" >"$work/$name.crash_inserter.out" 2>&1 &
  local inserter=$!
  while kill -0 $inserter 2>/dev/null && [ "$( (cat "$log" 2>/dev/null || true) | wc -l)" -lt $((docs * 3 / 10)) ]; do sleep 0.01; done
  local at; at=$(wc -l <"$log")
  stop 9005
  start 9005 "$work/$name" "$@"
  wait $inserter
  local status=$?
  printf '%-34s %-32s status=%-3s killed after %s logged; %s\n' "$name" crash_inserter "$status" "$at" \
    "$(grep -E 'Inserted \(logged\)|Permanent fails' "$work/$name.crash_inserter.out" | tr '\n' ' ')"
  play "$name" crash_verifier "$log"
  stop 9005
}

run() {
  case $1 in
    integrity-nocap) integrity "$1" ;;
    integrity-allkeys-lru) integrity "$1" --maxmemory "$(cap 32 4)mb" --maxmemory-policy allkeys-lru ;;
    integrity-noeviction) integrity "$1" --maxmemory "$(cap 32 4)mb" --maxmemory-policy noeviction ;;
    integrity-volatile-lru) integrity "$1" --maxmemory "$(cap 32 4)mb" --maxmemory-policy volatile-lru ;;
    integrity-allkeys-random) integrity "$1" --maxmemory "$(cap 32 4)mb" --maxmemory-policy allkeys-random ;;
    pinned-volatile-lru) pinned "$1" pinned --maxmemory "$(cap 32 8)mb" --maxmemory-policy volatile-lru ;;
    pinned-volatile-lru-unpinned) pinned "$1" evictable --maxmemory "$(cap 32 8)mb" --maxmemory-policy volatile-lru ;;
    pinned-allkeys-lru) pinned "$1" pinned --maxmemory "$(cap 32 8)mb" --maxmemory-policy allkeys-lru ;;
    pinned-noeviction) pinned "$1" pinned --maxmemory "$(cap 32 8)mb" --maxmemory-policy noeviction ;;
    pinned-allkeys-random) pinned "$1" pinned --maxmemory "$(cap 32 8)mb" --maxmemory-policy allkeys-random ;;
    mixed-nocap)
      start 9005 "$work/$1"; play "$1" mixed_rw_check $(args 30 4); stop 9005 ;;
    mixed-allkeys-lru)
      start 9005 "$work/$1" --maxmemory "$(cap 32 8)mb" --maxmemory-policy allkeys-lru
      play "$1" mixed_rw_check $(args 30 4); stop 9005 ;;
    crash-aof-always) crash "$1" --appendonly yes --appendfsync always ;;
    crash-aof-everysec) crash "$1" --appendonly yes --appendfsync everysec ;;
    crash-aof-no) crash "$1" --appendonly yes --appendfsync no ;;
    crash-none) crash "$1" ;;
    replication-replica)
      start 9005 "$work/$1/leader"; start 9006 "$work/$1/follower" --replicaof 127.0.0.1 9005
      play "$1" replication_check $(args "1000 30" "300 3"); stop 9006; stop 9005 ;;
    replication-standalone)
      start 9005 "$work/$1/leader"; start 9006 "$work/$1/follower"
      play "$1" replication_check $(args "1000 30" "300 3"); stop 9006; stop 9005 ;;
    replica-eviction-ignore-yes|replica-eviction-ignore-no)
      local ignore=yes; [ "$1" = replica-eviction-ignore-no ] && ignore=no
      start 9005 "$work/$1/leader" --maxmemory "$(cap 128 32)mb" --maxmemory-policy noeviction
      start 9006 "$work/$1/follower" --replicaof 127.0.0.1 9005 --maxmemory "$(cap 16 2)mb" \
        --maxmemory-policy allkeys-lru --replica-ignore-maxmemory "$ignore"
      play "$1" replica_eviction_check $(args "12000 5" "2000 1")
      cp "$work/$1/follower/redis.log" "${RESULTS_DIR:-/tmp}/tarnwick-redis-$1.follower.log" 2>/dev/null
      echo "    follower: $(cli 9006 INFO memory | grep -E '^(used_memory|maxmemory):' | tr -d '\r' | tr '\n' ' ')evicted_keys=$(cli 9006 INFO stats | grep evicted_keys | cut -d: -f2 | tr -d '\r')"
      stop 9006; stop 9005 ;;
    multi-project)
      start 9005 "$work/$1"; play "$1" multi_project_stress $(args 20 3); stop 9005 ;;
    multi-project-replica)
      start 9005 "$work/$1/leader"; start 9006 "$work/$1/follower" --replicaof 127.0.0.1 9005
      play "$1" multi_project_replication_check $(args "100 30" "30 1"); stop 9006; stop 9005 ;;
    multi-project-standalone)
      start 9005 "$work/$1/leader"; start 9006 "$work/$1/follower"
      play "$1" multi_project_replication_check $(args "100 30" "30 1"); stop 9006; stop 9005 ;;
    *) echo "unknown configuration $1" >&2; return 2 ;;
  esac
}

all=(integrity-nocap integrity-allkeys-lru integrity-noeviction integrity-volatile-lru integrity-allkeys-random
     pinned-volatile-lru pinned-volatile-lru-unpinned pinned-allkeys-lru pinned-noeviction pinned-allkeys-random
     mixed-nocap mixed-allkeys-lru crash-aof-always crash-aof-everysec crash-aof-no crash-none
     replication-replica replication-standalone replica-eviction-ignore-yes replica-eviction-ignore-no
     multi-project multi-project-replica multi-project-standalone)
[ $# -eq 0 ] && set -- "${all[@]}"
for name in "$@"; do run "$name"; done
