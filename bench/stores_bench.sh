#!/usr/bin/env bash
# The two stores side by side (Release build, PostgreSQL on loopback TCP): list pages on 10,
# 10,000 and 1,000,000 records, the start to the first page and a share on 10 and 1,000,000, a
# commit, and STATIONS stations (a list, default "20 50") writing at once for DURATION seconds
# (default 60), with the 99th percentile of their commits' times. A private server is started for the run and removed afterwards;
# it writes to disk as a real server does (fsync on), as the SQLite files do.
#   [STATIONS=n] [DURATION=s] bash bench/stores_bench.sh [release-build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-bench-rel}"
if [ ! -x "$build/bench/stores_bench" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEN_TESTS=OFF >/dev/null
  cmake --build "$build" --target stores_bench talven_dbmove >/dev/null
fi
state="$(mktemp -d "${TMPDIR:-/tmp}/talven-pg-XXXXXX")"
trap 'bash "$here/tests/support/private_pg.sh" stop "$state"' EXIT
PG_DURABLE=1 bash "$here/tests/support/private_pg.sh" start "$state" || { echo "no PostgreSQL server can be started here" >&2; exit 1; }
export TALVEN_BENCH_DATABASE="$(cat "$state/conninfo")"
"$build/bench/stores_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for n in ${STATIONS:-20 50}; do
  "$build/bench/stores_bench" --stations "$n" --seconds "${DURATION:-60}"
done
