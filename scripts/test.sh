#!/usr/bin/env bash
# Builds TARVO in its test configurations and runs every test:
#   plain (warnings as errors), ASan+UBSan, TSan for the concurrency-labelled tests,
#   and a short bounded run of each libFuzzer target (clang).
# Usage: scripts/test.sh [plain|asan|tsan|fuzz ...]   (default: all four)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(plain asan tsan fuzz)

build() { # dir, cmake options...
  local dir="$1"; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

for c in "${configs[@]}"; do
  echo "=== $c ==="
  case "$c" in
    plain)
      build build/ci-plain
      (cd build/ci-plain && ctest --output-on-failure -j "$jobs" --timeout 600) ;;
    asan)
      build build/ci-asan -DTARVO_SANITIZE=asan -DTARVO_BENCH=OFF
      (cd build/ci-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
         ctest --output-on-failure -j "$jobs" --timeout 900 -LE slow) ;;
    tsan)
      build build/ci-tsan -DTARVO_SANITIZE=tsan -DTARVO_BENCH=OFF
      (cd build/ci-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
         ctest --output-on-failure -j "$jobs" --timeout 900 -L concurrency) ;;
    fuzz)
      build build/ci-fuzz -DTARVO_FUZZ=ON -DTARVO_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      shopt -s nullglob
      n=0
      for f in build/ci-fuzz/fuzz/*; do
        [ -x "$f" ] || continue
        name="$(basename "$f")"
        corpus="build/ci-fuzz/corpus/$name"; mkdir -p "$corpus"
        seeds=()
        [ -d "tests/fuzz/seeds/$name" ] && seeds=("tests/fuzz/seeds/$name")
        echo "fuzz: $name for ${TARVO_FUZZ_SECONDS:-20}s"
        "$f" -max_total_time="${TARVO_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 \
             -artifact_prefix="build/ci-fuzz/$name-" \
             "$corpus" "${seeds[@]}" >"build/ci-fuzz/$name.log" 2>&1 || { tail -50 "build/ci-fuzz/$name.log"; exit 1; }
        n=$((n+1))
      done
      echo "fuzz: $n targets ran clean" ;;
    *) echo "unknown configuration $c" >&2; exit 2 ;;
  esac
done
