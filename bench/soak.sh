#!/usr/bin/env bash
# The soak of many stations on one data directory, with random kills: file-layer stations
# (stations_soak_bench, 18 by default) and real programs, each in a terminal of its own
# (programs_soak_bench, 6 by default), at the same time. Afterwards one summary; exit status 0
# when the file is whole and no station found a duplicate, a lost update or a stuck station.
#
#   bash bench/soak.sh [SECONDS [BUILD]]     (480 s; the Release build in build-rel, made when
#                                             missing). STATIONS=n and PROGRAMS=n change the mix.
# The data directory is removed when all is well and kept (its path printed) otherwise, with
# each half's figures and complaints (stations.*, programs.*) and every program's events
# (programs.log). SOAK_BLIND=1 (the stations write without comparing) and SOAK_TAMPER=1 (the
# file is damaged behind the programs) show that the checks see lost updates.
# Run as root, the stations are people: the soak makes a group and two users in it (each with
# umask 022), spreads the stations and programs over them, shares the directory as the README
# says (setgid, group-writable) and counts every file of the program's there without the group's
# read and write access; the users go again at the end. SOAK_USERS="U1 U2" names users of your
# own instead; SOAK_USERS= (empty) soaks as the one user running it.
set -uo pipefail
seconds=${1:-480}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-rel}
stations=${STATIONS:-18}
programs=${PROGRAMS:-6}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 2
fi
# (two soaks at once build one after the other)
built=$(flock "$build/.soak-build.lock" cmake --build "$build" 2>&1) || {
  echo "$built" | tail -20 >&2
  echo "soak: the build failed" >&2
  exit 2
}
command -v tmux >/dev/null && command -v sqlite3 >/dev/null || {
  echo "soak: needs tmux and the sqlite3 shell (scripts/deps.sh test)" >&2
  exit 2
}

dir=$(mktemp -d "${TMPDIR:-/tmp}/talven-soak.XXXXXX")
made_group=""
if [ -z "${SOAK_USERS+set}" ] && [ "$(id -u)" -eq 0 ] && command -v useradd >/dev/null; then
  tag=$$
  if groupadd "tsoak$tag" && useradd -M -U -s /bin/sh -G "tsoak$tag" "tsoaka$tag" &&
    useradd -M -U -s /bin/sh -G "tsoak$tag" "tsoakb$tag"; then
    made_group="tsoak$tag"
    export SOAK_USERS="tsoaka$tag tsoakb$tag"
  fi
fi
remove_users() {
  [ -n "$made_group" ] || return 0
  for u in $SOAK_USERS; do userdel "$u" >/dev/null 2>&1; done
  groupdel "$made_group" >/dev/null 2>&1
}
trap remove_users EXIT
if [ -n "${SOAK_USERS:-}" ]; then
  group=$made_group
  [ -n "$group" ] || group=$(id -gn "${SOAK_USERS%% *}")
  chgrp "$group" "$dir" && chmod 2775 "$dir"
  echo "soak: the stations are the users $SOAK_USERS, of the group $group"
fi
echo "soak: $stations file-layer stations and $programs programs for $seconds s in $dir"

# The file-layer stations first: they make QUERY.DAT and its shared records.
"$build/bench/stations_soak_bench" "$seconds" "$stations" "$dir" >"$dir/stations.out" 2>"$dir/stations.err" &
stations_pid=$!
for _ in $(seq 300); do
  [ -n "$(ls -A "$dir/soak-logs" 2>/dev/null)" ] && break
  sleep 0.1
done
"$build/bench/programs_soak_bench" "$seconds" "$programs" "$dir" "$build/talven" \
  >"$dir/programs.out" 2>"$dir/programs.err" &
programs_pid=$!
wait $stations_pid
stations_rc=$?
wait $programs_pid
programs_rc=$?

# The last word on the file, with both halves ended.
integrity_final=$(sqlite3 "$dir/QUERY.DAT" 'PRAGMA integrity_check' 2>&1)
duplicates_final=$(sqlite3 "$dir/QUERY.DAT" \
  'SELECT count(*) FROM (SELECT FILENAM_KEY FROM QUERY WHERE FILENAM_KEY IS NOT NULL GROUP BY FILENAM_KEY HAVING count(*) > 1)' 2>&1)
records=$(sqlite3 "$dir/QUERY.DAT" 'SELECT count(*) FROM QUERY' 2>&1)
# Stations of several users: every file of the program's is the group's to read and write.
unshared=0
if [ -n "${SOAK_USERS:-}" ]; then
  for f in "$dir"/*; do
    case "$(basename "$f")" in stations.* | programs.* | soak-logs | soak-run-*.txt) continue ;; esac
    [ -f "$f" ] || continue
    if [ $(($(stat -c '0%a' "$f") & 0660)) -ne $((0660)) ]; then
      echo "soak: $(stat -c '%n %U:%G %a' "$f") lacks the group's access" >&2
      unshared=$((unshared + 1))
    fi
  done
fi

figure() {  # figure FILE "words": the number after the words in the file's figures
  local n
  n=$(grep -o "$2 [0-9]*" "$1" 2>/dev/null | head -1 | grep -o '[0-9]*$')
  echo "${n:-1}"  # a figure that is not there counts as a failure
}
s="$dir/stations.out"
p="$dir/programs.out"
cat "$s" "$p"
integrity=$(($(figure "$s" "integrity failures") + $(figure "$p" "integrity failures") +
  $([ "$integrity_final" = ok ] && echo 0 || echo 1)))
duplicates=$(($(figure "$s" "duplicates") + $(figure "$p" "duplicates") + ${duplicates_final:-1}))
lost=$(($(figure "$s" "lost updates") + $(figure "$p" "lost updates")))
lost_adds=$(($(figure "$s" "lost adds") + $(figure "$p" "lost adds")))
phantom=$(($(figure "$s" "writes nobody made") + $(figure "$p" "writes nobody made")))
stuck=$(($(figure "$s" "stuck stations") + $(figure "$p" "stuck programs")))
failed=$(($(figure "$s" "failed stations") + $(figure "$p" "unexpected screens")))
echo "soak: $((stations + programs)) stations ($stations file layer, $programs programs), $seconds s, $records records:" \
  "integrity failures $integrity, duplicates $duplicates, lost updates $lost, lost adds $lost_adds," \
  "writes nobody made $phantom, stuck stations $stuck, failed stations and unexpected screens $failed," \
  "files without the group's access $unshared"

if [ $stations_rc -eq 0 ] && [ $programs_rc -eq 0 ] &&
  [ $((integrity + duplicates + lost + lost_adds + phantom + stuck + failed + unshared)) -eq 0 ]; then
  rm -rf "$dir"
  exit 0
fi
echo "soak: FAILED; the data directory and the halves' reports (*.out, *.err) are kept in $dir" >&2
exit 1
