#!/usr/bin/env bash
# NDIR <tree> /SUB against the parallel disk-usage scanner gdu (gdu -n -p -c <tree>), side by
# side in one run, warm cache, on generated trees of 300,000 and 1,000,000 empty files
# (directories of 100 files, 100 directories to a group). For each tree: the best wall-clock
# time of 3 runs and the peak memory (/usr/bin/time -v) of NDIR with its own thread count, of
# NDIR on one thread (one directory at a time) and of gdu; then the same on 2 cores
# (taskset -c 0,1). Both write to /dev/null.
# Usage: bench/ndir_bench.sh [release-build-dir]   (default: build-ndir-rel beside this folder)
#   NDIR_BENCH_SIZES="300000 1000000"  numbers of files (multiples of 100)
#   NDIR_BENCH_TMP=/some/dir           where the trees are made (default: $TMPDIR or /tmp)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build-ndir-rel}"
sizes="${NDIR_BENCH_SIZES:-300000 1000000}"

# The comparison tools, installed here when missing; the program itself never uses them.
need=()
command -v gdu >/dev/null || need+=(gdu)
[ -x /usr/bin/time ] || need+=(time)
command -v taskset >/dev/null || need+=(util-linux)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

# A new build folder is configured for Release; an existing one is used as it is.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEN_TESTS=OFF >/dev/null
cmake --build "$build" --target ndir >/dev/null
ndir="$build/tools/NDIR"

work="$(mktemp -d "${NDIR_BENCH_TMP:-${TMPDIR:-/tmp}}/ndir_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# make_tree DIR FILES: DIR/gG/dD/fileF.dat, 100 files to a directory, 100 directories to a group.
make_tree() {
  local tree="$1" dirs=$(($2 / 100)) running=0 g
  mkdir -p "$tree"
  for ((g = 0; g * 100 < dirs; g++)); do
    (
      local d n=$((dirs - g * 100))
      ((n > 100)) && n=100
      for ((d = 0; d < n; d++)); do
        mkdir -p "$tree/g$g/d$d"
        cd "$tree/g$g/d$d" && touch file{0..99}.dat
      done
    ) &
    running=$((running + 1))
    if ((running >= 8)); then wait -n; running=$((running - 1)); fi
  done
  wait
}

# best_of_3 CMD...: the smallest wall-clock time of three runs after one to warm the cache, in ms.
best_of_3() {
  local best=0 start end t
  "$@" >/dev/null 2>&1
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    t=$(((end - start) / 1000000))
    if [ "$best" -eq 0 ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

# peak_mib CMD...: the largest resident set of one run, in MiB.
peak_mib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }'
}

# row LABEL CMD...: one line of the table; sets last_ms.
row() {
  local label="$1"
  shift
  last_ms=$(best_of_3 "$@")
  printf '  %-40s %8d ms %9s MiB\n' "$label" "$last_ms" "$(peak_mib "$@")"
}

threads=$(nproc)
((threads > 16)) && threads=16
echo "processors: $(nproc); NDIR threads: $threads (one per processor, at most 16)"
for files in $sizes; do
  tree="$work/tree$files"
  make_tree "$tree" "$files"
  echo
  echo "tree: $files files in $((files / 100)) directories ($(find "$tree" -type d | wc -l) with the groups and the top)"
  lines=$("$ndir" "$tree" /SUB | wc -l)
  row "NDIR /SUB ($threads threads, $lines lines)" "$ndir" "$tree" /SUB
  ndir_ms=$last_ms
  row "NDIR /SUB (NDIR_THREADS=1)" env NDIR_THREADS=1 "$ndir" "$tree" /SUB
  row "gdu -n -p -c" gdu -n -p -c "$tree"
  gdu_ms=$last_ms
  if [ "$ndir_ms" -le "$gdu_ms" ]; then verdict="at or ahead of"; else verdict="SLOWER than"; fi
  echo "  NDIR is $verdict gdu"

  echo "  on 2 cores (taskset -c 0,1):"
  row "NDIR /SUB (2 threads)" taskset -c 0,1 "$ndir" "$tree" /SUB
  two_ms=$last_ms
  row "NDIR /SUB (NDIR_THREADS=1)" taskset -c 0,1 env NDIR_THREADS=1 "$ndir" "$tree" /SUB
  one_ms=$last_ms
  row "gdu -n -p -c" taskset -c 0,1 gdu -n -p -c "$tree"
  if [ "$two_ms" -le "$one_ms" ]; then verdict="no slower than"; else verdict="SLOWER than"; fi
  echo "  on 2 cores NDIR is $verdict one directory at a time"
  rm -rf "$tree"
done
