#!/usr/bin/env bash
# Lists a generated tree of 200,000 files (2,000 directories of 100 empty files) with
# NDIR <tree> /SUB and with find -printf, warm cache, best of 3 each.
# Usage: bench/ndir_bench.sh [release-build-dir]   (default: build-ndir-rel beside this folder)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build-ndir-rel}"
dirs="${NDIR_BENCH_DIRS:-2000}"
files="${NDIR_BENCH_FILES:-100}"

# A new build folder is configured for Release; an existing one is used as it is.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEN_TESTS=OFF >/dev/null
cmake --build "$build" --target ndir >/dev/null
ndir="$build/tools/NDIR"

tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
last=$((files - 1))
for ((d = 0; d < dirs; d++)); do
  mkdir "$tree/dir$d"
  (cd "$tree/dir$d" && eval "touch file{0..$last}.dat")
done
echo "tree: $dirs directories x $files files"

# best_of_3 CMD...: the smallest wall-clock time of three runs, in milliseconds.
best_of_3() {
  local best=0 start end t
  "$@" >/dev/null 2>&1  # warm the cache
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    t=$(((end - start) / 1000000))
    if [ "$best" -eq 0 ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

ndir_ms=$(best_of_3 "$ndir" "$tree" /SUB)
find_ms=$(best_of_3 find "$tree" -printf '%s %p\n')
lines=$("$ndir" "$tree" /SUB | wc -l)
echo "NDIR <tree> /SUB:            ${ndir_ms} ms ($lines lines)"
echo "find <tree> -printf '%s %p': ${find_ms} ms"
if [ "$ndir_ms" -le "$find_ms" ]; then
  echo "NDIR is no slower than find"
else
  echo "NDIR is slower than find"
fi
