#!/usr/bin/env bash
# The main job: install what is missing, build TARVO, create a demo database in ./demo,
# start tarvod on it and run the sample client session against it.
# Usage: scripts/demo.sh [PORT]   (default 6100)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARVO_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec bash examples/demo/run_demo.sh build/release demo "${1:-6100}"
