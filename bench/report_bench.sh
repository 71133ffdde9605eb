#!/usr/bin/env bash
# Times a whole report build (builder + COPY join + move of TEMP.FIL over the output file) on
# generated NDIR-like listings, side by side with cp (the floor), pr and an awk script doing the
# same pagination and size test. Each contender runs REPEAT times (default 3; awk once): the best wall time
# (high-resolution clock) and the largest peak memory (/usr/bin/time -v) are shown. The build's
# last run also shows how its time splits between the builder, the COPY join and the move of
# TEMP.FIL over the output file.
#
# The run history's cost: each build runs again collecting the run's summary as the program
# does ("build+sum"), on the same listing and on a listing of the same length in NDIR's layout
# ("ndir-build", "ndir+sum"), where every line is parsed and 2 % are big files; "ndir+hist"
# also adds the summary to a new HISTORY.DAT, as the program does once the report is in place.
#
#   [REPEAT=n] bash bench/report_bench.sh [release-build-dir] [line counts...]
# Default build dir: build-report-rel beside this script's checkout; default counts 1000000 10000000.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-report-rel}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000000 10000000)
driver="$build/bench/report_build_bench"
[ -x "$driver" ] || { echo "build $driver first (Release)" >&2; exit 1; }
TIME=/usr/bin/time
[ -x "$TIME" ] || TIME=""

work="$(mktemp -d "${TMPDIR:-/tmp}/talven-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
need_kb=$(( ${counts[-1]} * 60 * 4 / 1024 ))
avail_kb=$(df -Pk "$work" | awk 'NR==2 {print $4}')
if [ "$avail_kb" -lt "$need_kb" ]; then echo "not enough disk in $work: need ${need_kb} KiB" >&2; exit 1; fi

# The same page rule and size test as the report, in awk (report and section to /dev/null).
cat > "$work/report.awk" <<'AWK'
function size(l,   d, v, i, c) {
  v = 0
  for (i = 19; i <= 31; i++) {
    if (i == 20 || i == 24 || i == 28) continue
    c = substr(l, i, 1); v = v * 10 + (c ~ /[0-9]/ ? c + 0 : 0)
  }
  return v
}
function close_page() {
  page++
  while (pl < N - 2) { print "" > OUT; pl++ }
  pl = 1
  print "*Query File: BENCH.QRY" > OUT
  print "*Printed:  3/07/93                Page: " page > OUT
  print "\f" > OUT
}
BEGIN { N = 59; pl = 0; page = 0; un = 0; OUT = "/dev/null"; ERR = "/dev/null" }
{
  sub(/\r$/, ""); line = substr($0, 1, 80); sub(/ +$/, "", line)
  rows++; pl++
  if (size(line) > 2000000 && substr(line, 1, 7) != "ZEL/SYS") { un++; print line > ERR }
  if (pl > N - 5) { close_page(); print line > OUT } else print line > OUT
}
END { close_page(); print "\f" > ERR }
AWK

repeat="${REPEAT:-3}"
# Runs "$@" (output to $work/out.txt) and prints "seconds peak_kib".
run_once() {
  local t0 t1
  t0=$(date +%s.%N)
  if [ -n "$TIME" ]; then "$TIME" -v -o "$work/time.txt" "$@" > "$work/out.txt"; else "$@" > "$work/out.txt"; fi
  t1=$(date +%s.%N)
  local m=0
  [ -z "$TIME" ] || m=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }') $m"
}
# Best time and largest peak of $repeat runs of "$@"; before each run, "prepare" (if set) runs.
measure() {
  local best="" peak=0 s m i
  for ((i = 0; i < repeat; i++)); do
    [ -z "${prepare:-}" ] || eval "$prepare"
    read -r s m < <(run_once "$@")
    best=$(awk -v a="$s" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
    [ "$m" -le "$peak" ] || peak=$m
  done
  echo "$best $peak"
}

printf '%-12s %-10s %10s %12s %10s\n' lines tool seconds peak_KiB "x of cp"
for n in "${counts[@]}"; do
  "$driver" generate "$n" "$work/listing"
  sync
  cat "$work/listing" > /dev/null   # warm the page cache for every contender alike
  read -r cp_s cp_m < <(prepare='rm -f "$work/copy"' measure cp "$work/listing" "$work/copy")
  rm -f "$work/copy"
  read -r build_s build_m < <(prepare='cp "$work/listing" "$work/BENCH.QRY"' measure "$driver" build "$work" BENCH)
  split=$(sed -n 's/.*(\(.*\)).*/\1/p' "$work/out.txt")
  [ ! -e "$work/TEMP.FIL" ] || { echo "TEMP.FIL left behind" >&2; exit 1; }
  read -r sum_s sum_m < <(prepare='cp "$work/listing" "$work/BENCH.QRY"' measure "$driver" build "$work" BENCH --summary)
  sum_split=$(sed -n 's/.*(\(.*\)).*/\1/p' "$work/out.txt")
  rm -f "$work/BENCH.QRY" "$work/BENCH.ERR" "$work/HISTORY.DAT"
  read -r pr_s pr_m < <(measure sh -c "pr -l 59 '$work/listing' > /dev/null")
  read -r awk_s awk_m < <(repeat=1 measure awk -f "$work/report.awk" "$work/listing")  # slow; once
  "$driver" generate-ndir "$n" "$work/ndir"
  sync
  cat "$work/ndir" > /dev/null
  read -r nb_s nb_m < <(prepare='cp "$work/ndir" "$work/BENCH.QRY"' measure "$driver" build "$work" BENCH)
  read -r ns_s ns_m < <(prepare='cp "$work/ndir" "$work/BENCH.QRY"' measure "$driver" build "$work" BENCH --summary)
  read -r nh_s nh_m < <(prepare='cp "$work/ndir" "$work/BENCH.QRY"; rm -f "$work/HISTORY.DAT"' measure "$driver" build "$work" BENCH --history)
  ndir_split=$(sed -n 's/.*(\(.*\)).*/\1/p' "$work/out.txt")
  rm -f "$work/BENCH.QRY" "$work/BENCH.ERR" "$work/HISTORY.DAT" "$work/ndir"
  for row in "cp $cp_s $cp_m" "build $build_s $build_m" "build+sum $sum_s $sum_m" "ndir-build $nb_s $nb_m" \
             "ndir+sum $ns_s $ns_m" "ndir+hist $nh_s $nh_m" "pr $pr_s $pr_m" "awk $awk_s $awk_m"; do
    set -- $row
    printf '%-12s %-10s %10s %12s %10s\n' "$n" "$1" "$2" "$3" "$(awk -v a="$2" -v b="$cp_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  done
  echo "             build, last run: $split"
  echo "             build+sum, last run: $sum_split"
  echo "             ndir+hist, last run: $ndir_split"
  # The wall times above include moving the report over a large output file, whose time varies
  # much: the builder's own time (reading, paging, the summary) tells the summary's cost. The
  # variants take turns, REPEAT times; the best of each counts.
  for listing in listing ndir; do
    [ "$listing" = listing ] && "$driver" generate "$n" "$work/src" || "$driver" generate-ndir "$n" "$work/src"
    best_plain="" best_sum="" best_keep=""
    for ((i = 0; i < repeat; i++)); do
      for mode in plain --summary --history; do
        cp "$work/src" "$work/BENCH.QRY"
        rm -f "$work/HISTORY.DAT"
        if [ "$mode" = plain ]; then "$driver" build "$work" BENCH > "$work/out.txt"; else "$driver" build "$work" BENCH "$mode" > "$work/out.txt"; fi
        b=$(sed -n 's/.*(builder \([0-9.]*\),.*/\1/p' "$work/out.txt")
        case "$mode" in
          plain) best_plain=$(awk -v a="$b" -v b="$best_plain" 'BEGIN { print (b == "" || a < b) ? a : b }') ;;
          --summary) best_sum=$(awk -v a="$b" -v b="$best_sum" 'BEGIN { print (b == "" || a < b) ? a : b }') ;;
          *) k=$(sed -n 's/.*kept in \([0-9.]*\) s.*/\1/p' "$work/out.txt")
             best_keep=$(awk -v a="$k" -v b="$best_keep" 'BEGIN { print (b == "" || a < b) ? a : b }') ;;
        esac
      done
    done
    awk -v l="$listing" -v a="$best_plain" -v b="$best_sum" -v k="$best_keep" 'BEGIN {
      printf "             builder, %s: %.3f s, with the summary %.3f s (%+.1f %%); adding it to HISTORY.DAT %.3f s\n",
             (l == "ndir" ? "NDIR layout" : "first listing"), a, b, (b / a - 1) * 100, k }'
    rm -f "$work/src" "$work/BENCH.QRY" "$work/BENCH.ERR" "$work/HISTORY.DAT"
  done
  rm -f "$work/listing"
done
