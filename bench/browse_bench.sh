#!/usr/bin/env bash
# Viewing a big report with BROWSE, beside less on the same file:
#   - when the pager has the first 4 KB of the text, from BROWSE's start (a pager that reads
#     4 KB and notes the time), and BROWSE's peak memory (its own and its text writer's) while
#     the pager reads the whole text;
#   - in a real terminal (tmux, 80 x 25): the first screen and the end (End) in less, through
#     BROWSE and on the plain file with `less FILE`, and for comparison `cat FILE | less`
#     (what less itself spends on reading a pipe), with less's own peak memory.
#
#   bash bench/browse_bench.sh [build-dir] [lines]
# Default build dir: build-rel beside this script's checkout; default 10,000,000 lines
# (about 630 MB, written to a temporary directory and removed at the end).
# Goals: first 4 KB within 0.5 s; BROWSE's peak under 64 MB; the end in less within 2 x
# `less FILE`.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build-rel}" && pwd)"
lines="${2:-10000000}"
BROWSE="$build/tools/BROWSE"
[ -x "$BROWSE" ] || { echo "build $BROWSE first (Release)" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is needed" >&2; exit 77; }
command -v less >/dev/null || { echo "less is needed" >&2; exit 77; }
T=$(mktemp -d "${TMPDIR:-/tmp}/talven-browse-bench.XXXXXX") || exit 1
SOCK="talven-browse-bench-$$"
trap 'tmux -L "$SOCK" kill-server 2>/dev/null; rm -rf "$T"' EXIT
cd "$T" || exit 1
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# The report: pages of 59 listing lines and a form-feed line, code page 437 frame characters
# on every line, the last line known.
awk -v lines="$lines" 'BEGIN {
  for (n = 0; n < lines - 1; n++) {
    if (n % 60 == 59) printf "\f\r\n";
    else printf "FILE%08d.DAT          1,234  1-01-93 \263\333\263 ZEL/SYS:USERS/AUDIT\r\n", n
  }
  printf "LAST LINE OF THE REPORT\r\n"
}' > BIG.QRY
echo "report: $lines lines, $(wc -c < BIG.QRY) bytes"

# Peak memory (VmHWM, kB) of BROWSE (the probe's parent) and of its other children.
cat > probe <<'PROBE'
#!/bin/sh
# The pager: reads 4 KB, notes the time, reads half the text, notes the peak memory of BROWSE
# and of its text writer, reads the rest.
head -c 4096 >/dev/null
date +%s.%N > "$T/first"
head -c "$HALF" >/dev/null
for d in /proc/[0-9]*; do
  pid=${d#/proc/}
  if [ "$pid" = "$PPID" ] || awk -v p="$PPID" '/^PPid:/ { exit !($2 == p) }' "$d/status" 2>/dev/null; then
    [ "$pid" = "$$" ] || awk -v p="$pid" '/^VmHWM:/ { print p, $2 }' "$d/status" 2>/dev/null
  fi
done > "$T/hwm"
cat >/dev/null
PROBE
chmod +x probe
export T HALF=$(( $(wc -c < BIG.QRY) / 2 ))
for run in 1 2 3; do
  start=$(now)
  PAGER="$T/probe" "$BROWSE" BIG.QRY
  end=$(now)
  peak=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { printf "%.1f", m / 1024 }' hwm)
  echo "BROWSE, pager on its input: first 4 KB after $(elapsed "$start" "$(cat first)") s; whole text $(elapsed "$start" "$end") s; peak $peak MB (BROWSE and its writer)"
done

# In tmux: the time until the screen shows a text, in seconds.
screen_has() { tmux -L "$SOCK" capture-pane -p -t t 2>/dev/null | grep -qF -- "$1"; }
wait_screen() {
  local from=$1 text=$2
  for _ in $(seq 60000); do screen_has "$text" && { elapsed "$from" "$(now)"; return; }; sleep 0.005; done
  echo "never"
}
less_hwm() {
  local pid
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = less ] || continue
    grep -q "$SOCK" "$d/environ" 2>/dev/null || continue
    awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "$d/status"
    return
  done
}
view() {
  local what=$1 command=$2
  tmux -L "$SOCK" kill-server 2>/dev/null
  local start
  start=$(now)
  tmux -u -L "$SOCK" -f /dev/null new-session -d -x 80 -y 25 -s t \
    "cd '$T' && TALVEN_BENCH_SOCK=$SOCK TERM=tmux-256color LANG=C.UTF-8 LESS= exec sh -c '$command'"
  local first
  first=$(wait_screen "$start" "FILE00000001.DAT")
  sleep 0.3
  local press
  press=$(now)
  tmux -L "$SOCK" send-keys -t t End
  local last
  last=$(wait_screen "$press" "LAST LINE OF THE REPORT")
  printf '%-22s first screen %7s s   End %7s s   less peak %s MB\n' "$what" "$first" "$last" "$(less_hwm)"
  tmux -L "$SOCK" send-keys -t t q
  sleep 0.3
}
for run in 1 2; do
  view "less FILE" "less BIG.QRY"
  view "BROWSE FILE (less)" "env -u PAGER $BROWSE BIG.QRY"
  view "cat FILE | less" "cat BIG.QRY | less"
done
