#!/usr/bin/env bash
# Times a whole query run from the command line (talven run: the command writing its listing
# into the run's own file opened by the program, its standard error caught, and the report
# built from the listing as it comes, with the count of bytes and lines and the run's summary)
# against the same steps done one after the other by hand: the shell redirecting the same
# command into the file, then the report build alone (report_build_bench). The query's command is `cat` of a generated NDIR-like listing.
# Each side runs REPEAT times (default 3); the best wall time and the largest peak memory
# (/usr/bin/time -v) are shown.
#
#   [REPEAT=n] bash bench/report_run_bench.sh [release-build-dir] [line counts...]
# Default build dir: build-report-rel beside this script's checkout; default counts 1000000 10000000.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-report-rel}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000000 10000000)
build="$(cd "$build" && pwd)"
driver="$build/bench/report_build_bench"
talven="$build/talven"
[ -x "$driver" ] && [ -x "$talven" ] || { echo "build $driver and $talven first (Release)" >&2; exit 1; }
TIME=/usr/bin/time
[ -x "$TIME" ] || TIME=""
repeat="${REPEAT:-3}"

work="$(mktemp -d "${TMPDIR:-/tmp}/talven-run-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
need_kb=$(( ${counts[-1]} * 60 * 5 / 1024 ))
avail_kb=$(df -Pk "$work" | awk 'NR==2 {print $4}')
if [ "$avail_kb" -lt "$need_kb" ]; then echo "not enough disk in $work: need ${need_kb} KiB" >&2; exit 1; fi
mkdir "$work/data" "$work/hand"
"$driver" query "$work/data" BENCH "cat $work/listing"

# Runs "$@" in directory $1 and prints "seconds peak_kib".
run_in() {
  local dir="$1" t0 t1 m=0
  shift
  t0=$(date +%s.%N)
  if [ -n "$TIME" ]; then (cd "$dir" && "$TIME" -v -o "$work/time.txt" "$@" > /dev/null); else (cd "$dir" && "$@" > /dev/null); fi
  t1=$(date +%s.%N)
  [ -z "$TIME" ] || m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $m"
}
best() {  # best of $repeat runs of run_in "$@"
  local b="" p=0 s m i
  for ((i = 0; i < repeat; i++)); do
    read -r s m < <(run_in "$@")
    b=$(awk -v a="$s" -v c="$b" 'BEGIN { print (c == "" || a < c) ? a : c }')
    [ "$m" -le "$p" ] || p=$m
  done
  echo "$b $p"
}

printf '%-12s %-22s %10s %12s %10s\n' lines how seconds peak_KiB "x by hand"
for n in "${counts[@]}"; do
  "$driver" generate "$n" "$work/listing"
  sync
  cat "$work/listing" > /dev/null   # the page cache warm for both sides alike
  read -r hand_s hand_m < <(best "$work/hand" sh -c "cat '$work/listing' > BENCH.QRY && '$driver' build . BENCH")
  read -r run_s run_m < <(best "$work/data" "$talven" run BENCH)
  [ -s "$work/data/BENCH.QRY" ] && [ ! -e "$work/data/TEMP.FIL" ] || { echo "talven run built no report" >&2; exit 1; }
  printf '%-12s %-22s %10s %12s %10s\n' "$n" "shell > file + build" "$hand_s" "$hand_m" "1.00"
  printf '%-12s %-22s %10s %12s %10s\n' "$n" "talven run" "$run_s" "$run_m" \
    "$(awk -v a="$run_s" -v b="$hand_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  rm -f "$work/listing" "$work"/{data,hand}/BENCH.{QRY,ERR,LOG}
done
