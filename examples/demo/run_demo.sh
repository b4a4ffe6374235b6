#!/usr/bin/env bash
# Creates a demo database of one storage in a folder, starts tarvod on it, runs the sample
# client session against it, shows the server's state and shuts it down.
# Usage: run_demo.sh BUILD_DIR DEMO_DIR [PORT]
set -euo pipefail
build="$(cd "$1" && pwd)"
mkdir -p "$2"
demo="$(cd "$2" && pwd)"
port="${3:-6100}"
tarvod="$build/src/server/tarvod"
client="$build/examples/demo/demo_client"
cd "$demo"

# The database configuration file lists the servers of the database; the storage parameter
# file keeps the demo's files small.
printf '1\n0:127.0.0.1:%s\n' "$port" > demo.cfg
[ -f demo.srv ] || printf '%s\n' \
  '# demo storage' \
  'memmgr.init_map_file_size = 256' \
  'memmgr.init_index_file_size = 256' \
  'poolmgr.page_pool_size = 256' > demo.srv

# tarvod reads administrator commands from its console: a pipe held open by this script.
rm -f console.pipe
mkfifo console.pipe
"$tarvod" demo 0 tarvod.log < console.pipe > tarvod.out 2>&1 &
server=$!
exec 3> console.pipe
cleanup() {
  exec 3>&- || true
  rm -f console.pipe
  if kill -0 "$server" 2>/dev/null; then kill "$server" 2>/dev/null || true; fi
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  grep -q 'server is up' tarvod.out 2>/dev/null && break
  if ! kill -0 "$server" 2>/dev/null; then cat tarvod.out; exit 1; fi
  sleep 0.1
done
grep -q 'server is up' tarvod.out || { cat tarvod.out; echo "demo: tarvod did not start"; exit 1; }
echo "demo: tarvod serves storage 'demo' in $demo on 127.0.0.1:$port"

"$client" "127.0.0.1:$port"

echo "demo: administrator commands: show clients memory classes, shutdown"
printf 'show clients memory classes\nshutdown\n' >&3
exec 3>&-
status=0
wait "$server" || status=$?
cat tarvod.out
echo "demo: tarvod ended with exit code $status"
exit "$status"
