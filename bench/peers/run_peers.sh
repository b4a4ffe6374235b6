#!/usr/bin/env bash
# Runs peers_bench beside a throwaway PostgreSQL cluster: initdb in a temporary folder owned
# by the postgres user, password login only (a random password made for this run), the
# server on 127.0.0.1 and a free port with fsync and synchronous_commit on. The cluster is
# stopped and its folder removed when the script ends, however it ends.
# Usage: bench/peers/run_peers.sh [build folder=build/rel] [runs] [seconds per rate] [all|commits]
set -euo pipefail

build=${1:-build/rel}
shift || true
bench="$build/bench/peers_bench"
[ -x "$bench" ] || { echo "no $bench: build the peers_bench target first" >&2; exit 2; }

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -n "$pgbin" ] && [ -x "$pgbin/initdb" ] || { echo "PostgreSQL server not installed" >&2; exit 2; }

dir=$(mktemp -d /tmp/tarvo_peers.XXXXXX)
chmod 700 "$dir"
chown postgres "$dir"
started=0
cleanup() {
  if [ "$started" = 1 ]; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n' "$password" > "$dir/pwfile"
chown postgres "$dir/pwfile"
chmod 600 "$dir/pwfile"
runuser -u postgres -- "$pgbin/initdb" -D "$dir/data" -U postgres -A scram-sha-256 \
  --pwfile="$dir/pwfile" >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
rm -f "$dir/pwfile"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
runuser -u postgres -- "$pgbin/pg_ctl" -D "$dir/data" -w -l "$dir/log" -o "-p $port \
  -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c fsync=on \
  -c synchronous_commit=on -c max_connections=100" start >/dev/null
started=1

# The password reaches libpq through the environment, never the command line.
PGPASSWORD="$password" TARVO_PEERS_PG="host=127.0.0.1 port=$port user=postgres dbname=postgres" \
  "$bench" "$@"
