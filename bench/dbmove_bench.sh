#!/usr/bin/env bash
# How long talven-dbmove takes to move a big QUERY file between the files and a private
# PostgreSQL server (durable, as a real one): N records (1000000 unless given) are made on the
# server, moved into the files, and moved back onto the server.
#   bash bench/dbmove_bench.sh [BUILD] [N]
set -euo pipefail
build="${1:-build-rel}"
n="${2:-1000000}"
here="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$build/talven-dbmove" ] || { echo "no $build/talven-dbmove: build it first" >&2; exit 2; }
build="$(cd "$build" && pwd)"
state="$(mktemp -d /tmp/talven-dbmove-bench-XXXXXX)"
chmod 755 "$state"
dir="$state/data"
trap 'bash "$here/tests/support/private_pg.sh" stop "$state/pg" >/dev/null 2>&1; rm -rf "$state"' EXIT
PG_DURABLE=1 bash "$here/tests/support/private_pg.sh" start "$state/pg" || exit $?
conninfo="$(cat "$state/pg/conninfo")"
mkdir -p "$dir"
printf 'DATABASE=%s\nSCHEMA=bench\n' "$conninfo" > "$dir/TALVEN.INI"
# The tables on the server, with a few records (the soak's setup makes them as a station does).
maker="$build/bench/stations_soak_bench"
[ -x "$maker" ] || maker="$here/build-rel/bench/stations_soak_bench"
[ -x "$maker" ] || { echo "no stations_soak_bench: build build-rel with benchmarks first" >&2; exit 2; }
SOAK_ROLE=setup "$maker" 0 0 "$dir" >/dev/null || exit 2
rm -rf "$dir/soak-logs"
psql -q "$conninfo" -v ON_ERROR_STOP=1 -c "
  INSERT INTO bench.\"QUERY\" SELECT g, rpad('Q' || g, 15), rpad('DESCRIPTION OF ' || g, 50),
    rpad('NDIR SYS:/DATA/' || g, 60), rpad('', 60), rpad('', 60), rpad('', 60),
    convert_to(rpad('Q' || g, 15), 'UTF8') FROM generate_series(101, $n + 100) g;
  SELECT setval(pg_get_serial_sequence('bench.\"QUERY\"', 'RECNO'), $n + 100);"
time_of() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc 2>/dev/null || python3 -c "print(round($t1 - $t0, 2))"
}
echo "records: $n"
echo "to-files:  $(time_of "$build/talven-dbmove" to-files "$dir") s"
echo "to-server: $(time_of "$build/talven-dbmove" to-server "$dir") s"
echo "on the server: $(psql -tA "$conninfo" -c 'SELECT count(*) FROM bench."QUERY"') records"
