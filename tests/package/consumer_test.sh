#!/usr/bin/env bash
# The installed client library as an outside project meets it:
#   1. this build installed into a temporary prefix (static libraries); every public header
#      compiles alone with only the installed include folder;
#   2. docs/getting-started.md followed as written (its files and its run commands, HOME set
#      to the temporary folder, its port replaced by a free one): find_package, static;
#   3. the library configured and built shared (libraries only) and installed into a second
#      prefix: the same program built with find_package against it, and with pkg-config
#      (shared, and --static against the first prefix), each run against a real tarvod;
#   4. the commands of every example README, run from a folder whose build/ is this build.
# Usage: consumer_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
work="$3"
rm -rf "$work"
mkdir -p "$work/home"
work="$(cd "$work" && pwd)"
export HOME="$work/home"
cxx="${CXX:-c++}"
log="$work/log"
fail() { echo "consumer_test: $*" >&2; tail -40 "$log" >&2 || true; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# 1. Install this build (static libraries, tarvod, tools).
cmake --install "$build" --prefix "$HOME/tarvo" >"$log" 2>&1 || fail "install failed"
for h in "$HOME"/tarvo/include/tarvo/*.h; do
  echo "#include <tarvo/$(basename "$h")>" |
    "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$HOME/tarvo/include" -x c++ - \
      >>"$log" 2>&1 || fail "$(basename "$h") does not compile alone"
done
echo "#include <tarvo/tarvo.h>" | "$cxx" -std=c++17 -fsyntax-only -I"$HOME/tarvo/include" -x c++ - \
  >"$work/cxx17.txt" 2>&1 && fail "the headers accepted C++17"
grep -q "need C++20" "$work/cxx17.txt" || fail "C++17 was refused without saying why"

# 2. The getting-started page: the files it names, then its run commands.
port="$(free_port)"
mkdir -p "$work/page"
python3 - "$src/docs/getting-started.md" "$work/page" "$port" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
out, port = sys.argv[2], sys.argv[3]
blocks = re.findall(r"```(\w+)\n(.*?)```", text, re.S)
files = 0
for lang, body in blocks:
    m = re.match(r"(?:#|//) (first/\S+)\n", body)
    if m:
        import os
        os.makedirs(os.path.join(out, os.path.dirname(m.group(1))), exist_ok=True)
        open(os.path.join(out, m.group(1)), "w").write(body)
        files += 1
run = [b for lang, b in blocks if lang == "sh" and b.startswith("cd first\n")]
if files != 2 or len(run) != 1:
    sys.exit("getting-started.md: expected two files and one run block")
open(os.path.join(out, "run.sh"), "w").write(run[0].replace("47900", port))
pc = [b for lang, b in blocks if lang == "sh" and "pkg-config" in b]
open(os.path.join(out, "pkg-config.sh"), "w").write(pc[0] if pc else "")
PY
(cd "$work/page" && timeout 120 bash -e run.sh >"$work/page/out.txt" 2>>"$log") ||
  fail "the getting-started commands failed"
# (cmake's own lines are on standard output too: compare the program's.)
grep -E '^(tea|cup) ' "$work/page/out.txt" | diff <(printf 'tea 300\ncup 850\ntea 310\ncup 850\n') - >>"$log" ||
  fail "the getting-started program printed something else"

# 3. Shared libraries: one more configure, libraries only.
cmake -S "$src" -B "$work/shared-build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
  -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_TOOLS=OFF -DTARVO_BENCH=OFF >>"$log" 2>&1 ||
  fail "shared configure failed"
cmake --build "$work/shared-build" --target client -j 4 >>"$log" 2>&1 || fail "shared build failed"
cmake --install "$work/shared-build" --prefix "$work/shared" --component library >>"$log" 2>&1 ||
  fail "shared install failed"
[ -L "$work/shared/lib/libtarvo_client.so.1" ] || fail "no libtarvo_client.so.1"

first="$work/page/first"
cmake -S "$first" -B "$work/cmake-shared" -DCMAKE_PREFIX_PATH="$work/shared" >>"$log" 2>&1 &&
  cmake --build "$work/cmake-shared" >>"$log" 2>&1 || fail "find_package build (shared) failed"
readelf -d "$work/cmake-shared/first" | grep -q 'NEEDED.*libtarvo_client.so.1' ||
  fail "the shared build does not use libtarvo_client.so.1"
"$cxx" -std=c++20 "$first/main.cc" -o "$work/pc-shared" \
  $(PKG_CONFIG_PATH="$work/shared/lib/pkgconfig" pkg-config --cflags --libs tarvo) \
  -Wl,-rpath,"$work/shared/lib" >>"$log" 2>&1 || fail "pkg-config build (shared) failed"
"$cxx" -std=c++20 "$first/main.cc" -o "$work/pc-static" \
  $(PKG_CONFIG_PATH="$HOME/tarvo/lib/pkgconfig" pkg-config --static --cflags --libs tarvo) \
  >>"$log" 2>&1 || fail "pkg-config build (static) failed"
readelf -d "$work/pc-static" | grep -q 'libtarvo' && fail "the static build needs a shared library"
# The page's pkg-config line, as written.
(cd "$first" && bash -e "$work/page/pkg-config.sh" >>"$log" 2>&1) || fail "the page's pkg-config line failed"

# Each program against a real server; the tea gets dearer by 10 with every run.
port="$(free_port)"
mkdir -p "$work/server"
printf '1\n0:127.0.0.1:%s\n' "$port" >"$work/server/shop.cfg"
(cd "$work/server" && exec "$HOME/tarvo/bin/tarvod" -b shop </dev/null >tarvod.log 2>&1) &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
price=300
for program in "$work/cmake-shared/first" "$work/pc-shared" "$work/pc-static" "$first/first"; do
  out="$("$program" "127.0.0.1:$port" 2>>"$log")" || fail "$program failed"
  [ "$(echo "$out" | head -1)" = "tea $price" ] || fail "$program printed: $out"
  price=$((price + 10))
done
kill "$server"
wait "$server" || fail "tarvod did not stop cleanly on SIGTERM: $(tail -5 "$work/server/tarvod.log")"
trap - EXIT
# 4. The example READMEs' commands, from a folder whose build/ is this build.
mkdir -p "$work/readme"
ln -s "$build" "$work/readme/build"
for readme in "$src"/examples/*/README.md; do
  name="$(basename "$(dirname "$readme")")"
  python3 - "$readme" "$work/readme/$name.sh" "$(free_port)" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
blocks = [b for lang, b in re.findall(r"```(\w+)\n(.*?)```", text, re.S) if lang == "sh"]
open(sys.argv[2], "w").write("\n".join(re.sub(r"\b478\d\d\b", sys.argv[3], b) for b in blocks))
PY
  [ -s "$work/readme/$name.sh" ] || continue
  (cd "$work/readme" && TMPDIR="$work/readme" timeout 120 bash -e "$name.sh" >"$work/readme/$name.out" 2>>"$log") ||
    fail "the commands of examples/$name/README.md failed: $(cat "$work/readme/$name.out")"
done
grep -q "accounts 10 total 5000" "$work/readme/bank.out" || fail "bank: $(cat "$work/readme/bank.out")"

echo "consumer_test: ok"
