#!/usr/bin/env bash
# The run's summary of a listing with millions of big files: the whole report build with its
# run added to the run history (HISTORY.DAT), as the program builds it (big files beyond what
# it keeps in memory on disk until the run is added) and, for comparison, with every big file
# kept in memory until then. The goal: under 64 MB at 2,000,000 big files. Both runs go into one
# HISTORY.DAT, the one kept in memory first: `talven changes` of the second against the first
# must find no big file new, grown or gone, and both must hold every big file.
#
#   bash bench/history_big_bench.sh [release-build-dir] [big files]   (default 2000000)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build-rel}" && pwd)"
files="${2:-2000000}"
driver="$build/bench/report_build_bench"
talven="$build/talven"
[ -x "$driver" ] && [ -x "$talven" ] || { echo "build $driver and $talven first (Release)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/talven-history-big-XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$driver" generate-big "$files" "$work/listing"
"$driver" query "$work" BENCH "cat listing" >/dev/null  # the data files the commands open
echo "listing: $files big files, $(wc -l < "$work/listing") lines, $(du -m "$work/listing" | cut -f1) MB"
peak() { awk '{ print $5 }' <<<"$1"; }
cp "$work/listing" "$work/BENCH.QRY"
old=$(cd "$work" && "$driver" build "$work" BENCH --history-in-memory)
echo "big files kept in memory:   $old"
cp "$work/listing" "$work/BENCH.QRY"
new=$(cd "$work" && "$driver" build "$work" BENCH --history)
echo "big files beyond on disk:   $new"
json=$(cd "$work" && "$talven" changes BENCH --json)
changes=$(grep -c '"kind"' <<<"$json" || true)
kept=$(cd "$work" && sqlite3 HISTORY.DAT 'SELECT group_concat(n) FROM (SELECT count(*) AS n FROM "HISTORY_BIG" GROUP BY "RUNID" ORDER BY "RUNID")')
echo "big files kept per run: $kept; changes of the second run against the first: $changes"
awk -v p="$(peak "$new")" -v o="$(peak "$old")" -v c="$changes" -v k="$kept" -v n="$files" 'BEGIN {
  printf "peak %.1f MB (in memory: %.1f MB); goal under 64 MB: %s; runs alike: %s\n", p / 1024, o / 1024,
    (p / 1024 < 64 ? "met" : "NOT MET"), (c == 0 && k == n "," n ? "yes" : "NO") }'
