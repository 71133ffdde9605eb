#!/usr/bin/env bash
# The soak of stations on two hosts and a PostgreSQL server on a third, with real network
# faults: three network namespaces of this machine, each host joined to the server's by a veth
# pair of its own. For SECONDS the stations of both hosts (stations_soak_bench, STATIONS on each)
# commit, add and delete on one QUERY table while they are killed and told to end at random,
# and meanwhile, one after the other: a host's link cut at the server's end for 5-60 s (a
# partition: packets vanish without a reset), the server stopped at once (immediate) and
# started again, and the server's backends stopped (SIGSTOP) for 30 s. At the first partition the
# time until a cut-off station's hold is free for the other host is measured. Afterwards one
# summary of the checks of bench/soak.sh: every commit seen to succeed stands (0 lost updates),
# 0 writes nobody made, 0 duplicates, 0 lost adds, 0 stations stuck (or stuck past a signal).
#
#   bash bench/hosts_soak.sh [SECONDS [BUILD]]    (300 s; the Release build with benchmarks in
#                                                  build-rel, made when missing; as root)
# Exit status 0 when every check holds, 1 when one fails, 77 where namespaces cannot be made.
# The namespaces, links and addresses (10.201.1.0/24, 10.201.2.0/24) are this script's own and
# are removed at the end, with the server and its directory.
set -uo pipefail
seconds=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-rel}
stations=${STATIONS:-6}

[ "$(id -u)" -eq 0 ] || { echo "hosts_soak: needs root to make network namespaces" >&2; exit 77; }
command -v ip >/dev/null || { echo "hosts_soak: needs ip (iproute2)" >&2; exit 77; }
pgbin=""
for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && pgbin="$d"; done
[ -n "$pgbin" ] || { echo "hosts_soak: needs the PostgreSQL server (scripts/deps.sh test)" >&2; exit 77; }
id postgres >/dev/null 2>&1 || { echo "hosts_soak: needs the postgres user" >&2; exit 77; }
if [ ! -x "$build/bench/stations_soak_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEN_BENCH=ON >/dev/null &&
    cmake --build "$build" >/dev/null || { echo "hosts_soak: the build failed" >&2; exit 2; }
fi
bench="$(cd "$build" && pwd)/bench/stations_soak_bench"

tag="tv$$"
srv="${tag}s" ha="${tag}a" hb="${tag}b"
state=$(mktemp -d "${TMPDIR:-/tmp}/talven-hosts-soak.XXXXXX")
chmod 755 "$state"
pids=()
# The backends of this soak's own server (children of its postmaster) that serve the stations;
# no other server's processes are ever touched.
our_backends() {
  local pm
  pm=$(head -1 "$state/pg/data/postmaster.pid" 2>/dev/null)
  [ -n "$pm" ] && pgrep -P "$pm" -f "postgres: talven" | tr '\n' ' '
}
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  [ -n "$(our_backends)" ] && kill -CONT $(our_backends) 2>/dev/null
  [ -d "$state/pg/data" ] && ip netns exec "$srv" setpriv --reuid=postgres --regid=postgres --clear-groups -- \
    "$pgbin/pg_ctl" -D "$state/pg/data" -m immediate -w stop >/dev/null 2>&1
  for n in "$srv" "$ha" "$hb"; do ip netns del "$n" 2>/dev/null; done
  [ "${KEEP:-0}" = 1 ] || rm -rf "$state"
}
trap cleanup EXIT
log() { echo "$(date +%T) $*" | tee -a "$state/events.log"; }

# The three hosts and their links.
ip netns add "$srv" 2>/dev/null || { echo "hosts_soak: network namespaces cannot be made here" >&2; exit 77; }
ip netns add "$ha" && ip netns add "$hb" || exit 77
join() {  # join HOST-NS SUBNET SUFFIX: a veth pair from the server's namespace to the host's
  ip link add "${tag}s$3" type veth peer name "${tag}$3s" || exit 77
  ip link set "${tag}s$3" netns "$srv" && ip link set "${tag}$3s" netns "$1" || exit 77
  ip -n "$srv" addr add "10.201.$2.1/24" dev "${tag}s$3"
  ip -n "$1" addr add "10.201.$2.2/24" dev "${tag}$3s"
  ip -n "$srv" link set "${tag}s$3" up
  ip -n "$1" link set "${tag}$3s" up
  ip -n "$1" link set lo up
}
ip -n "$srv" link set lo up
join "$ha" 1 a
join "$hb" 2 b

# The server, in its namespace, for both hosts' networks.
as_pg() { setpriv --reuid=postgres --regid=postgres --clear-groups -- "$@"; }
mkdir -p "$state/pg" && chown postgres: "$state/pg" && chmod 700 "$state/pg"
as_pg "$pgbin/initdb" -D "$state/pg/data" -U talven -A trust -E UTF8 --locale=C -N >"$state/initdb.log" 2>&1 ||
  { cat "$state/initdb.log" >&2; exit 2; }
echo "host all all 10.201.0.0/16 trust" >>"$state/pg/data/pg_hba.conf"
pg_start() {
  ip netns exec "$srv" setpriv --reuid=postgres --regid=postgres --clear-groups -- "$pgbin/pg_ctl" \
    -D "$state/pg/data" -l "$state/pg/server.log" -w -t 60 \
    -o "-p 5432 -k $state/pg -c listen_addresses=* -c max_connections=300" start >/dev/null
}
pg_stop() {
  ip netns exec "$srv" setpriv --reuid=postgres --regid=postgres --clear-groups -- "$pgbin/pg_ctl" \
    -D "$state/pg/data" -m immediate -w stop >/dev/null 2>&1
}
pg_start || { cat "$state/pg/server.log" >&2; exit 2; }

# One data directory per host, one schema: the stations of both hosts share the file.
for h in a b; do
  n=$([ $h = a ] && echo 1 || echo 2)
  mkdir -p "$state/dir$h"
  printf 'DATABASE=host=10.201.%s.1 port=5432 user=talven dbname=postgres connect_timeout=5\nSCHEMA=soak\n' "$n" \
    >"$state/dir$h/TALVEN.INI"
done
mkdir -p "$state/dira/soak-logs"
ln -s "$state/dira/soak-logs" "$state/dirb/soak-logs"
ip netns exec "$ha" env SOAK_ROLE=setup "$bench" 0 0 "$state/dira" || { echo "hosts_soak: setup failed" >&2; exit 2; }

log "soak: $stations stations on each of two hosts for $seconds s"
start=$(date +%s)
for h in a b; do
  ns=$([ $h = a ] && echo "$ha" || echo "$hb")
  n=$([ $h = a ] && echo 1 || echo 2)
  ip netns exec "$ns" env SOAK_NET=1 SOAK_ROLE=run SOAK_HOST="$h$n" "$bench" "$seconds" "$stations" "$state/dir$h" \
    >"$state/run-$h.out" 2>"$state/run-$h.err" &
  pids+=($!)
  eval "run_$h=$!"
done

# The faults, one after the other, until 30 s before the end (the last stretch lets everything settle).
freed=""
cut_link() {  # cut_link HOST SECONDS
  local h=$1 s=$2 ns other
  ns=$([ "$h" = a ] && echo "$ha" || echo "$hb")
  other=$([ "$h" = a ] && echo "$hb" || echo "$ha")
  local otherdir=$([ "$h" = a ] && echo dirb || echo dira)
  local probe=""
  if [ -z "$freed" ]; then
    # A station of the host to be cut off holds PROBE; once cut off, how long until the other
    # host's station may hold it.
    ip netns exec "$ns" env SOAK_ROLE=probe-hold "$bench" 0 0 "$state/dir$h" >"$state/probe-hold.out" 2>&1 &
    probe=$!
    disown "$probe"
    pids+=($probe)
    for _ in $(seq 100); do grep -q held "$state/probe-hold.out" 2>/dev/null && break; sleep 0.1; done
  fi
  log "partition: host $h cut off for $s s"
  ip -n "$srv" link set "${tag}s$h" down
  if [ -n "$probe" ]; then
    freed=$(ip netns exec "$other" env SOAK_ROLE=probe-take "$bench" 0 0 "$state/$otherdir" 2>/dev/null)
    log "partition: host $h's hold free for the other host after ${freed:-?} ms"
    s=$((s > freed / 1000 ? s - freed / 1000 : 1))
  fi
  sleep "$s"
  ip -n "$srv" link set "${tag}s$h" up
  [ -n "$probe" ] && kill -KILL "$probe" 2>/dev/null
  log "partition: host $h back"
}
faults=0
while [ $(( $(date +%s) - start )) -lt $((seconds - 90)) ]; do
  sleep $((5 + RANDOM % 10))
  case $((faults % 3)) in
    0) cut_link $([ $((RANDOM % 2)) = 0 ] && echo a || echo b) $((5 + RANDOM % 56)) ;;
    1) log "server: immediate stop"
       pg_stop
       sleep $((2 + RANDOM % 8))
       pg_start || log "server: did not start"
       log "server: started again" ;;
    2) backends=$(our_backends)
       log "server: $(echo $backends | wc -w) backends stopped for 30 s"
       [ -n "$backends" ] && kill -STOP $backends 2>/dev/null
       sleep 30
       [ -n "$backends" ] && kill -CONT $backends 2>/dev/null
       log "server: backends going on" ;;
  esac
  faults=$((faults + 1))
done
wait "$run_a"; rc_a=$?
wait "$run_b"; rc_b=$?
cat "$state/run-a.out" "$state/run-b.out"
ip netns exec "$ha" env SOAK_ROLE=check "$bench" "$seconds" $((2 * stations)) "$state/dira" >"$state/check.out" 2>"$state/check.err"
rc_check=$?
cat "$state/check.out"
tail -5 "$state/check.err" "$state/run-a.err" "$state/run-b.err" 2>/dev/null | grep -v '^$' >&2
log "soak: $faults faults; hold of a cut-off station free after ${freed:-?} ms (server's keepalives: 10 s idle, 3 probes 3 s apart)"
if [ $rc_a -eq 0 ] && [ $rc_b -eq 0 ] && [ $rc_check -eq 0 ]; then
  log "soak: every check holds"
  exit 0
fi
KEEP=1
log "soak: a check failed; kept in $state"
exit 1
