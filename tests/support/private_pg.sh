#!/usr/bin/env bash
# A private PostgreSQL server for the tests: started in a temporary directory with the Debian
# packages' initdb and pg_ctl, as an unprivileged user (the server refuses to run as root), on a
# free loopback port, reachable only from this host without a password.
#   private_pg.sh start <state-dir>   writes <state-dir>/conninfo; exit 77 when no server can be
#                                     started here (with SOFT=1: exit 0 and no conninfo, so
#                                     that the tests that need one run and skip themselves)
#   private_pg.sh stop <state-dir>    stops it and removes the directory
# The tests' server does not wait for the disk (fsync off); with PG_DURABLE=1 it does, as a
# real server (for the benchmarks). PG_EXTRA adds server options (e.g. "-c lc_messages=...").
set -u
cmd="${1:-}"
state="${2:-}"
[ -n "$state" ] || { echo "usage: $0 start|stop <state-dir>" >&2; exit 2; }

bin=""
for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && bin="$d"; done

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid="$owner" --regid="$owner_gid" --clear-groups -- "$@"
  else
    "$@"
  fi
}

owner_of() {
  if [ "$(id -u)" -ne 0 ]; then owner="$(id -u)"; owner_gid="$(id -g)"; return 0; fi
  for u in postgres nobody; do
    if id "$u" >/dev/null 2>&1; then owner="$(id -u "$u")"; owner_gid="$(id -g "$u")"; return 0; fi
  done
  return 1
}

cannot() { echo "$1" >&2; [ "${SOFT:-0}" = 1 ] && exit 0; exit 77; }

case "$cmd" in
  start)
    [ -n "$bin" ] || cannot "no initdb/pg_ctl installed"
    owner_of || cannot "no unprivileged user to run the server"
    rm -rf "$state"
    mkdir -p "$state"
    chown "$owner:$owner_gid" "$state" 2>/dev/null || true
    chmod 700 "$state"
    if ! as_owner "$bin/initdb" -D "$state/data" -U talven -A trust -E UTF8 --locale=C -N \
        >"$state/initdb.log" 2>&1; then
      cat "$state/initdb.log" >&2; cannot "initdb failed"
    fi
    speed="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    [ "${PG_DURABLE:-0}" = 1 ] && speed=""
    for attempt in 1 2 3 4 5; do
      port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null \
             || echo $((20000 + RANDOM % 20000)))
      if as_owner "$bin/pg_ctl" -D "$state/data" -l "$state/server.log" -w -t 30 \
          -o "-p $port -k $state -c listen_addresses=127.0.0.1 $speed -c max_connections=200 ${PG_EXTRA:-}" \
          start >/dev/null 2>&1; then
        echo "host=127.0.0.1 port=$port user=talven dbname=postgres" > "$state/conninfo"
        echo "$bin" > "$state/bin"
        echo "${PG_EXTRA:-}" > "$state/extra"
        exit 0
      fi
    done
    cat "$state/server.log" >&2 2>/dev/null
    cannot "the server did not start"
    ;;
  stop)
    if [ -d "$state/data" ] && [ -n "$bin" ]; then
      owner_of || true
      as_owner "$bin/pg_ctl" -D "$state/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$state"
    exit 0
    ;;
  *) echo "usage: $0 start|stop <state-dir>" >&2; exit 2 ;;
esac
