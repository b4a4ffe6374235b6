#!/usr/bin/env bash
# The main job: install what is missing, build TARVO, create a demo database in ./demo,
# start tarvod on it and run the sample client session.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARVO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bin="$root/build/release"
demo="$root/demo"
mkdir -p "$demo"
cd "$demo"
# A database of one storage: the configuration file names storage 0 on a loopback port.
[ -f demo.cfg ] || printf '1\n0:127.0.0.1:6100\n' > demo.cfg
echo "demo: starting tarvod on storage 'demo' in $demo"
printf 'show\nshutdown\n' | "$bin/src/server/tarvod" demo 0
