#!/usr/bin/env bash
# A whole query run against the plain copies of its listing, in the same run and on the same
# disk: cp of the listing, `cat listing > file`, `pr -l 59` of it (the paginator), then
# `talven run` and F2 on the main screen (report_build_bench f2: RUNQRY on the headless screen)
# of a query whose command is `cat` of the listing, which write the report, its section and the
# run's summary into the run history. The listing is in NDIR's layout, so that the summary does
# its whole work. Best wall time of REPEAT runs (default 3) and the largest peak memory
# (/usr/bin/time); the last column is the time over cp's. For F2 also the time until the main
# screen is back (the run's replaced report and its listing are freed after that, beside it).
#
# Then the report build with and without the run's summary (report_build_bench build), on one
# processor (taskset -c 0) and on all, and a slow command (the listing written in ten parts a
# fifth of a second apart, as a scan writes it): how long after the command's end the report is
# in place.
#
# On a shared machine every timed run first waits (up to QUIET_WAIT seconds, default 5) for a
# moment when at most QUIET_RUNNABLE tasks (default 3) are runnable, so that the figures show the
# programs more than the neighbours; QUIET_WAIT=0 times at once. The load average is printed
# before and after.
#
#   [REPEAT=n] [QUIET_WAIT=s] [QUIET_RUNNABLE=n] bash bench/pipeline_bench.sh [release-build-dir] [line counts...]
# Default build dir: build-rel in the checkout; default counts 2000000 10000000.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-rel}"
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(2000000 10000000)
build="$(cd "$build" && pwd)"
driver="$build/bench/report_build_bench"
talven="$build/talven"
[ -x "$driver" ] && [ -x "$talven" ] || { echo "build $driver and $talven first (Release)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
repeat="${REPEAT:-3}"
quiet_wait="${QUIET_WAIT:-5}"
quiet_runnable="${QUIET_RUNNABLE:-3}"

# Waits for a quiet moment (see above): the runnable tasks of /proc/loadavg, this one included.
quiet() {
  local i
  for ((i = 0; i < quiet_wait * 10; i++)); do
    [ "$(awk '{ split($4, r, "/"); print r[1] }' /proc/loadavg)" -le "$quiet_runnable" ] && return
    sleep 0.1
  done
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

work="$(mktemp -d "${TMPDIR:-/tmp}/talven-pipeline-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
need_kb=$(( ${counts[-1]} * 75 * 5 / 1024 ))
avail_kb=$(df -Pk "$work" | awk 'NR==2 {print $4}')
[ "$avail_kb" -ge "$need_kb" ] || { echo "not enough disk in $work: need ${need_kb} KiB" >&2; exit 1; }
mkdir "$work/data" "$work/f2" "$work/slow"
"$driver" query "$work/data" BENCH "cat $work/listing" > /dev/null
"$driver" query "$work/f2" BENCH "cat $work/listing" > /dev/null

# Runs "$@" in directory $1: "seconds peak_KiB".
run_in() {
  local dir="$1"
  shift
  quiet
  (cd "$dir" && /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err") || {
    cat "$work/err" >&2
    echo "failed: $*" >&2
    exit 1
  }
  cat "$work/time"
}
best() {  # the best time and the largest memory of $repeat runs (and the best first figure the
          # command printed, "-" for none: F2's seconds until the main screen is back)
  local b="" p=0 f="" s m i o
  for ((i = 0; i < repeat; i++)); do
    read -r s m < <(run_in "$@")
    b=$(awk -v a="$s" -v c="$b" 'BEGIN { print (c == "" || a < c) ? a : c }')
    [ "$m" -le "$p" ] || p=$m
    o=$(awk 'NR == 1 && $1 ~ /^[0-9.]+$/ { print $1 }' "$work/out")
    [ -z "$o" ] || f=$(awk -v a="$o" -v c="$f" 'BEGIN { print (c == "" || a < c) ? a : c }')
  done
  echo "$b $p ${f:--}"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '%-10s %-28s %9s %10s %7s\n' lines how seconds peak_KiB "x cp"
for n in "${counts[@]}"; do
  "$driver" generate-ndir "$n" "$work/listing"
  sync
  cat "$work/listing" > /dev/null  # the page cache warm for every side alike
  read -r cp_s cp_m _ < <(best "$work" cp listing copy)
  read -r cat_s cat_m _ < <(best "$work" sh -c "cat listing > copy")
  read -r pr_s pr_m _ < <(best "$work" sh -c "pr -l 59 listing > copy")
  rm -f "$work/copy"
  read -r run_s run_m _ < <(best "$work/data" "$talven" run BENCH)
  read -r f2_s f2_m f2_screen < <(best "$work/f2" "$driver" f2 . BENCH)
  for d in data f2; do
    [ -s "$work/$d/BENCH.QRY" ] && [ -z "$(ls "$work/$d" | grep -E '\.(LST|RPT)$' || true)" ] ||
      { echo "no report in $d" >&2; exit 1; }
  done
  printf '%-10s %-28s %9s %10s %7s\n' "$n" "cp" "$cp_s" "$cp_m" "1.00"
  printf '%-10s %-28s %9s %10s %7s\n' "$n" "cat > file" "$cat_s" "$cat_m" "$(ratio "$cat_s" "$cp_s")"
  printf '%-10s %-28s %9s %10s %7s\n' "$n" "pr -l 59" "$pr_s" "$pr_m" "$(ratio "$pr_s" "$cp_s")"
  printf '%-10s %-28s %9s %10s %7s\n' "$n" "talven run (summary on)" "$run_s" "$run_m" "$(ratio "$run_s" "$cp_s")"
  printf '%-10s %-28s %9s %10s %7s\n' "$n" "F2 (summary on)" "$f2_s" "$f2_m" "$(ratio "$f2_s" "$cp_s")"
  printf '%-10s %-28s %9s %10s %7s\n' "$n" "F2, main screen back" "$f2_screen" "" "$(ratio "$f2_screen" "$cp_s")"
  rm -f "$work"/{data,f2}/BENCH.{QRY,ERR,LOG} "$work"/{data,f2}/HISTORY.DAT
done

# The build with and without the summary, taking turns: on one processor (taskset -c 0), then
# on all of them (where the summary has a thread of its own and the report is written behind).
# Timed by the driver itself, to the millisecond: a tenth of a second timed to the hundredth
# cannot tell a few per cent.
n="${counts[0]}"
"$driver" generate-ndir "$n" "$work/listing"
with_and_without() {
  local where="$1" i mode extra
  shift
  for ((i = 0; i < repeat + 2; i++)); do
    for mode in without with; do
      cp "$work/listing" "$work/slow/BENCH.QRY"
      extra=()
      [ "$mode" = without ] || extra=(--summary)
      quiet
      # The driver's own seconds (to the millisecond, the replaced listing freed included).
      "$@" "$driver" build "$work/slow" BENCH "${extra[@]}" > "$work/build-out"
      echo "$mode $(awk 'NR == 1 { print $1 }' "$work/build-out")"
    done
  done | awk -v n="$n" -v where="$where" '
    { if (!($1 in b) || $2 < b[$1]) b[$1] = $2 }
    END { printf "%s, %d lines: build %.3f s, with the summary %.3f s (%+.1f %%)\n", where, n, b["without"], b["with"], 100 * (b["with"] / b["without"] - 1) }'
}
with_and_without "one processor" taskset -c 0
with_and_without "all processors" env

# A slow command: the listing in ten parts, a fifth of a second apart; the time from the
# command's end to the report in place (talven run returning).
split -n l/10 "$work/listing" "$work/part."
rm -f "$work/slow"/*
"$driver" query "$work/slow" BENCH "set +f; for f in $work/part.*; do cat \$f; sleep 0.2; done; date +%s.%N > $work/end" > /dev/null
(cd "$work/slow" && "$talven" run BENCH > /dev/null)
done_at=$(date +%s.%N)
awk -v a="$(cat "$work/end")" -v b="$done_at" -v n="$n" \
  'BEGIN { printf "slow command, %d lines in ten parts: report in place %.3f s after the command ended\n", n, b - a }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
