#!/usr/bin/env bash
# Runs one PostgreSQL server for the load-test suite in the foreground, as the
# user who owns DATA_DIR (PostgreSQL refuses root; whoever starts this script
# picks the user, the script never switches).
#
#   pg-server.sh DATA_DIR PORT CAP_MB [--follow HOST PORT | --standalone] [POSTGRES_ARGS...] [-- POSTGRES_ARGS...]
#
# The cluster lives in DATA_DIR/pgdata (a subfolder: DATA_DIR may be a fresh
# mount point whose owner, mode or lost+found initdb would not accept). When
# it has no PG_VERSION yet, a leader is made with initdb plus the store of
# the client library (schema.sql, next to this script); --follow HOST PORT
# copies the leader there with pg_basebackup as a streaming standby instead.
# Later starts on the same DATA_DIR reuse the cluster, standby or not, so a
# restart is the same command. --standalone cancels an earlier --follow (a
# follower that copies nothing). Every other argument goes to postgres, after
# the settings below, so that a later -c wins.
#
# The server is a private instance for the suite: it listens on 127.0.0.1
# only, has no Unix socket, and trusts every connection from 127.0.0.0/8
# (replication too) without a password; it must never listen elsewhere.
# Clients connect as the superuser "tarnwick" to the database "postgres".
#
# The last step execs postgres, so the started pid is the postmaster: the
# runner's signals reach it (INT: fast shutdown; KILL: a crash).
set -euo pipefail

readonly superuser=tarnwick
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() {
  echo "usage: $0 DATA_DIR PORT CAP_MB [--follow HOST PORT | --standalone] [POSTGRES_ARGS...] [-- POSTGRES_ARGS...]" >&2
  exit 2
}
fail() {
  echo "pg-server.sh: $*" >&2
  exit 1
}

[[ $# -ge 3 ]] || usage
data_dir=$1 port=$2 cap_mb=$3
shift 3
[[ $port =~ ^[0-9]+$ && $port -ge 1 && $port -le 65535 ]] || fail "PORT must be 1 to 65535, got '$port'"
[[ $cap_mb =~ ^[0-9]+$ ]] || fail "CAP_MB must be a whole number of megabytes, got '$cap_mb'"
follow_host= follow_port=
extra=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --follow)
      [[ $# -ge 3 ]] || usage
      follow_host=$2 follow_port=$3
      shift 3 ;;
    --standalone) follow_host= follow_port=; shift ;;
    --) shift; extra+=("$@"); break ;;
    -c) [[ $# -ge 2 ]] || usage; extra+=("$1" "$2"); shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done
[[ $(id -u) -ne 0 ]] || fail "PostgreSQL does not run as root: run this script as the user who owns $data_dir"

# The binaries: TARNWICK_PG_BINDIR, pg_config's, or the newest under /usr/lib/postgresql.
bindir=${TARNWICK_PG_BINDIR:-}
if [[ -z $bindir ]] && command -v pg_config >/dev/null && [[ -x "$(pg_config --bindir)/postgres" ]]; then
  bindir=$(pg_config --bindir)
fi
if [[ -z $bindir ]]; then
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
fi
[[ -n $bindir && -x $bindir/postgres ]] || fail "no PostgreSQL server binaries (set TARNWICK_PG_BINDIR or install postgresql)"

mkdir -p "$data_dir"
data_dir=$(cd "$data_dir" && pwd -P)
pgdata=$data_dir/pgdata

# Empties pgdata (left over from an interrupted initdb or copy) or creates it, mode 0700.
fresh_pgdata() {
  mkdir -p "$pgdata"
  find "$pgdata" -mindepth 1 -delete
  chmod 0700 "$pgdata"
}

make_leader() {
  fresh_pgdata
  "$bindir/initdb" -D "$pgdata" -U "$superuser" -A trust -E UTF8 --locale=C >"$data_dir/initdb.log" 2>&1 ||
    { cat "$data_dir/initdb.log" >&2; fail "initdb failed"; }
  cat >"$pgdata/pg_hba.conf" <<'HBA'
# Loopback only, without passwords: a private server of the load-test suite.
host all         all 127.0.0.0/8 trust
host replication all 127.0.0.0/8 trust
HBA
  "$bindir/postgres" --single -j -D "$pgdata" -c listen_addresses= postgres <"$here/schema.sql" \
    >"$data_dir/schema.log" 2>&1 || { cat "$data_dir/schema.log" >&2; fail "creating the schema failed"; }
  if grep -q -E '^(ERROR|FATAL|PANIC):' "$data_dir/schema.log"; then
    cat "$data_dir/schema.log" >&2
    fail "creating the schema failed"
  fi
  # Everything on disk before the first start: a power cut must not take the cluster itself.
  "$bindir/initdb" --sync-only -D "$pgdata" >/dev/null
  sync_pgdata_name
}

# initdb and pg_basebackup sync what is inside pgdata but not the folder that
# holds its name: without this a power cut can take the whole new cluster.
sync_pgdata_name() {
  sync "$data_dir" || fail "cannot sync $data_dir"
}

make_standby() {
  # The leader may still be starting: retried for up to a minute.
  local deadline=$((SECONDS + 60))
  until fresh_pgdata &&
    PGCONNECT_TIMEOUT=5 "$bindir/pg_basebackup" -h "$follow_host" -p "$follow_port" -U "$superuser" \
      -D "$pgdata" -R -X stream -c fast 2>"$data_dir/basebackup.log"; do
    if ((SECONDS >= deadline)); then
      cat "$data_dir/basebackup.log" >&2
      fail "no copy of the leader at $follow_host:$follow_port within 60 s"
    fi
    sleep 0.5
  done
  sync_pgdata_name
}

if [[ ! -f $pgdata/PG_VERSION ]]; then
  if [[ -n $follow_host ]]; then make_standby; else make_leader; fi
fi

# After a SIGKILL of the postmaster alone its children live on until each
# notices the death, and a new postmaster refuses to start while they hold the
# old shared memory. All of them work in pgdata: wait (up to 10 s) until none
# does. (The runner kills the whole group, so there it finds none at once.)
# The test -ef is a builtin: no process per candidate.
if [[ -f $pgdata/postmaster.pid ]]; then
  for ((i = 0; i < 100; i++)); do
    busy=0
    for cwd in /proc/[0-9]*/cwd; do
      if [[ $cwd -ef $pgdata ]]; then busy=1; break; fi
    done
    ((busy)) || break
    sleep 0.1
  done
fi

# shared_buffers follows the cap, at least 16 MB. No parallel query workers:
# the suite's machines have few cores. wal_retrieve_retry_interval: a standby
# that lost its leader asks again within 0.2 s, not 5 s.
exec "$bindir/postgres" -D "$pgdata" -p "$port" -k "" \
  -c listen_addresses=127.0.0.1 \
  -c shared_buffers=$((cap_mb > 16 ? cap_mb : 16))MB \
  -c max_connections=200 \
  -c wal_level=replica -c max_wal_senders=8 \
  -c hot_standby=on -c wal_retrieve_retry_interval=200ms \
  -c max_parallel_workers_per_gather=0 \
  -c log_destination=stderr -c logging_collector=off \
  "${extra[@]}"
