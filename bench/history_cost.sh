#!/usr/bin/env bash
# What collecting the run's summary costs the whole report build (builder, join, move into place
# and the summary's end), on a listing in NDIR's layout and on the plain benchmark listing.
# The files lie in /dev/shm so that freeing the old output file's blocks on a disk (which varies
# by a second and more from run to run) does not hide the difference. The builds with and
# without the summary take turns, REPEAT times (default 7), on the processors CPUS names
# (taskset; default all): the best and the mean wall time and the peak memory of each.
#
#   [REPEAT=n] [CPUS=0,1] bash bench/history_cost.sh [release-build-dir] [lines]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-rel}"
lines="${2:-10000000}"
driver="$build/bench/report_build_bench"
[ -x "$driver" ] || { echo "build $driver first (Release)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base="${TMPDIR:-/tmp}"
work="$(mktemp -d "$base/talven-history-cost-XXXXXX")"
trap 'rm -rf "$work"' EXIT
pin=()
[ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")
"$driver" generate-ndir "$lines" "$work/ndir"
"$driver" generate "$lines" "$work/plain"
for listing in ndir plain; do
  for ((i = 0; i < ${REPEAT:-7}; i++)); do
    for mode in without with; do
      cp "$work/$listing" "$work/BENCH.QRY"
      extra=()
      [ "$mode" = without ] || extra=(--summary)
      /usr/bin/time -f "%e %M" -o "$work/time" "${pin[@]}" "$driver" build "$work" BENCH "${extra[@]}" > /dev/null
      echo "$listing $mode $(cat "$work/time")"
    done
  done
done | awk '
  { k = $1 " " $2; n[k]++; t[k] += $3; if (!(k in b) || $3 < b[k]) b[k] = $3; if ($4 > m[k]) m[k] = $4 }
  END {
    printf "%-8s %-8s %8s %8s %10s\n", "listing", "summary", "best_s", "mean_s", "peak_KiB"
    split("ndir plain", ls, " ")
    for (i = 1; i <= 2; i++) for (j = 0; j < 2; j++) {
      k = ls[i] " " (j ? "with" : "without")
      printf "%-8s %-8s %8.3f %8.3f %10d\n", ls[i], (j ? "with" : "without"), b[k], t[k] / n[k], m[k]
    }
    for (i = 1; i <= 2; i++) {
      w = ls[i] " with"; o = ls[i] " without"
      printf "%s: best %+.1f %%, mean %+.1f %%\n", ls[i], 100 * (b[w] / b[o] - 1), 100 * (t[w] / t[o] - 1)
    }
  }'
