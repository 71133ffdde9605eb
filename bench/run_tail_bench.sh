#!/usr/bin/env bash
# What a run costs once its report is in place: from the rename of the report onto NAME.QRY to
# the end of the process (strace's timestamps), that is the run's history added, its summary and
# the files it gave up freed, and the exit. For `talven run` of a query whose command is `cat` of
# an NDIR listing (one big file in about ten lines), with the run history in HISTORY.DAT and on a
# private PostgreSQL server that waits for its disk as a real one does, beside cp of the listing
# and the whole run's time. The history holds earlier runs of the query (a first run before the
# timed ones). Best and median of REPEAT runs (default 5).
#
#   [REPEAT=n] bash bench/run_tail_bench.sh [release-build-dir] [line counts...]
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
dbmove="$build/talven-dbmove"
for p in "$driver" "$talven" "$dbmove"; do [ -x "$p" ] || { echo "build $p first (Release)" >&2; exit 1; }; done
for t in strace /usr/bin/time; do command -v "$t" > /dev/null || { echo "needs $t" >&2; exit 1; }; done
repeat="${REPEAT:-5}"

work="$(mktemp -d "${TMPDIR:-/tmp}/talven-run-tail-XXXXXX")"
chmod 755 "$work"
server=""
cleanup() {
  [ -z "$server" ] || bash "$here/tests/support/private_pg.sh" stop "$work/pg" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
if PG_DURABLE=1 bash "$here/tests/support/private_pg.sh" start "$work/pg" > /dev/null 2>&1; then
  server="$(cat "$work/pg/conninfo")"
else
  echo "no PostgreSQL server can be started here: the file only" >&2
fi

# Two runs in $1, one traced and one not: "seconds-after-the-rename wall-seconds" (the tracing
# slows the run's threads down: the wall time is the untraced run's).
timed() {
  (cd "$1" && strace -f -ttt --seccomp-bpf -e trace=rename,exit_group -o "$work/trace" \
    "$talven" run BENCH > /dev/null 2> "$work/err") ||
    { cat "$work/err" >&2; echo "failed: talven run in $1" >&2; exit 1; }
  (cd "$1" && /usr/bin/time -f "%e" -o "$work/time" "$talven" run BENCH > /dev/null 2> "$work/err") ||
    { cat "$work/err" >&2; echo "failed: talven run in $1" >&2; exit 1; }
  awk -v wall="$(cat "$work/time")" '
    /rename\(/ && /"BENCH\.QRY"/ && renamed == "" { renamed = $2 }
    /exit_group\(/ { ended = $2 }
    END { if (renamed == "" || ended == "") { print "no rename onto BENCH.QRY" > "/dev/stderr"; exit 1 }
          printf "%.4f %s\n", ended - renamed, wall }' "$work/trace"
}
# Best and median of column $2 of file $1.
best_median() {
  sort -n -k"$2","$2" "$1" | awk -v c="$2" '{ a[NR] = $c } END { printf "%8s %8s", a[1], a[int((NR + 1) / 2)] }'
}
summary() { echo "$(best_median "$1" 1) $(best_median "$1" 2)"; }

printf '%-10s %-22s %8s %8s %8s %8s\n' lines history "tail" "median" "run" "median"
for n in "${counts[@]}"; do
  "$driver" generate-ndir "$n" "$work/listing"
  cp_best=""
  for ((i = 0; i < repeat; i++)); do
    /usr/bin/time -f "%e" -o "$work/time" cp "$work/listing" "$work/copy"
    cp_best=$(awk -v a="$(cat "$work/time")" -v c="$cp_best" 'BEGIN { print (c == "" || a < c) ? a : c }')
  done
  rm -f "$work/copy"
  sides=(file)
  [ -z "$server" ] || sides+=(server)
  for side in "${sides[@]}"; do
    dir="$work/$side-$n"
    mkdir "$dir"
    "$driver" query "$dir" BENCH "cat $work/listing" > /dev/null
    if [ "$side" = server ]; then
      printf 'DATABASE=%s\nSCHEMA=tail%s\n' "$server" "$n" > "$dir/TALVEN.INI"
      "$dbmove" to-server "$dir" > /dev/null
    fi
    (cd "$dir" && "$talven" run BENCH > /dev/null)  # a run kept before the timed ones
    for ((i = 0; i < repeat; i++)); do timed "$dir"; done > "$work/figures"
    label="HISTORY.DAT"
    [ "$side" = file ] || label="PostgreSQL"
    printf '%-10s %-22s %s   (cp %s s)\n' "$n" "$label" "$(summary "$work/figures")" "$cp_best"
    rm -rf "$dir"
  done
done
echo "tail: seconds from the report's rename onto BENCH.QRY to the exit (traced); run: the whole run (untraced)"
