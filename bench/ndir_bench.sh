#!/usr/bin/env bash
# NDIR against the disk-usage scanners ncdu (ncdu -0 -o /dev/null), gdu (gdu -n -p -c) and
# find (find -printf of every file's size and owner's id, so that it takes every status), side by
# side in one run, warm cache, written to /dev/null:
# - on generated trees of 300,000 and 1,000,000 empty files (directories of 100 files, 100
#   directories to a group): NDIR <tree> /SUB with its own thread count, on one thread (one
#   directory at a time), the peers; then the same on 2 cores (taskset -c 0,1);
# - on one flat directory of 1,000,000 empty files: NDIR <dir> with its own threads and on one
#   thread, the peers; the goals: NDIR within half of ncdu's time with a peak under 48 MiB, and
#   the listing byte for byte the one of a single thread that shares no directory.
# For each: the best wall-clock time of 3 runs and the peak memory (/usr/bin/time -v).
# Usage: bench/ndir_bench.sh [release-build-dir]   (default: build-ndir-rel beside this folder)
#   NDIR_BENCH_SIZES="300000 1000000"  numbers of files of the trees (multiples of 100)
#   NDIR_BENCH_FLAT=1000000            files of the flat directory (0: none)
#   NDIR_BENCH_TMP=/some/dir           where the trees are made (default: $TMPDIR or /tmp)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build-ndir-rel}"
sizes="${NDIR_BENCH_SIZES:-300000 1000000}"
flat="${NDIR_BENCH_FLAT:-1000000}"

# The comparison tools, installed here when missing; the program itself never uses them.
need=()
command -v gdu >/dev/null || need+=(gdu)
command -v ncdu >/dev/null || need+=(ncdu)
command -v find >/dev/null || need+=(findutils)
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
  row "ncdu -0 -o /dev/null" ncdu -0 -o /dev/null "$tree"
  row "find -printf '%s %U'" find "$tree" -printf '%s %U\n'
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

if [ "$flat" -gt 0 ]; then
  dir="$work/flat$flat"
  mkdir -p "$dir"
  (cd "$dir" && seq -f "file%07g.dat" 0 $((flat - 1)) | xargs touch)
  echo
  echo "flat directory: $flat files in one directory"
  row "NDIR ($threads threads)" "$ndir" "$dir"
  ndir_ms=$last_ms
  peak=$(peak_mib "$ndir" "$dir")
  row "NDIR (NDIR_THREADS=1)" env NDIR_THREADS=1 "$ndir" "$dir"
  row "ncdu -0 -o /dev/null" ncdu -0 -o /dev/null "$dir"
  ncdu_ms=$last_ms
  row "gdu -n -p -c" gdu -n -p -c "$dir"
  row "find -printf '%s %U'" find "$dir" -printf '%s %U\n'
  "$ndir" "$dir" >"$work/shared.txt"
  NDIR_THREADS=1 NDIR_SHARED_FROM=2147483648 "$ndir" "$dir" >"$work/single.txt"
  if cmp -s "$work/shared.txt" "$work/single.txt"; then same="the same as"; else same="DIFFERENT from"; fi
  echo "  the listing is $same one thread's, byte for byte"
  awk -v n="$ndir_ms" -v c="$ncdu_ms" -v p="$peak" 'BEGIN {
    printf "  NDIR / ncdu: %.2f (goal: at most 0.50) %s; peak %.1f MiB (goal: under 48) %s\n",
      n / c, (n <= 0.5 * c ? "met" : "NOT MET"), p, (p < 48 ? "met" : "NOT MET") }'
  rm -rf "$dir"
fi
