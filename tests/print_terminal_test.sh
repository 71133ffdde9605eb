#!/usr/bin/env bash
# The real program in tmux prints a report on a private CUPS queue: F3, "V" shows the report
# in the pager, quit, "P", a printer name (added through the printer list, as a new user
# would), NPRINT's "Queued" line shows until a key, and the job with its text reaches the
# queue's device file.
# Usage: print_terminal_test.sh <build-dir> <source-dir>. Exit 77 (skipped) where tmux or a
# private scheduler cannot run here.
set -u
BUILD=$(cd "${1:?build directory}" && pwd)
SRC=$(cd "${2:?source directory}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAILED: $*"
  [ -n "${SOCK:-}" ] && tmux -L "$SOCK" capture-pane -p -t t 2>/dev/null
  [ -n "${TMP:-}" ] && [ -f "$TMP/log/error_log" ] && tail -n 20 "$TMP/log/error_log"
  exit 1
}
command -v tmux >/dev/null || skip "tmux is not installed"
[ -x "$BUILD/talven" ] || fail "the program is not built: $BUILD/talven"

source "$SRC/tests/support/private_cupsd.sh"
start_private_cupsd

SOCK="talven-print-$$"
WORK="$TMP/data"
mkdir -p "$WORK"
trap 'tmux -L "$SOCK" kill-server 2>/dev/null; cleanup_private_cupsd' EXIT

keys() { for k in "$@"; do tmux -L "$SOCK" send-keys -t t "$k"; sleep 0.1; done; }
type_text() { tmux -L "$SOCK" send-keys -t t -l "$1"; sleep 0.1; }
screen() { tmux -L "$SOCK" capture-pane -p -t t; }
wait_for() {
  for _ in $(seq 150); do screen | grep -qF -- "$1" && return 0; sleep 0.1; done
  fail "the screen never showed: $1"
}
wait_gone() {
  for _ in $(seq 150); do screen | grep -qF -- "$1" || return 0; sleep 0.1; done
  fail "the screen kept showing: $1"
}

# The query's report, as a run would have left it: two pages with a form feed between.
printf '%s\r\n' "REPORT-FIRST-PAGE" > "$WORK/MONTHLY.QRY"
printf '\f\r\n%s\r\n\f\r\n' "REPORT-SECOND-PAGE" >> "$WORK/MONTHLY.QRY"

tmux -u -L "$SOCK" -f /dev/null new-session -d -x 80 -y 25 -s t \
  "sleep 0.3; cd '$WORK' && PAGER=less CUPS_SERVER='$CUPS_SERVER' TERM=tmux-256color LANG=C.UTF-8 exec '$BUILD/talven'" \; \
  set -s extended-keys on \; set -s escape-time 10 \; set -g remain-on-exit on \
  || skip "tmux cannot start a session here"
wait_for "ZEL DISK AUDIT"

# A new query MONTHLY (the empty list opens the form).
keys Enter
wait_for "Record will be Added"
type_text "monthly"; keys Enter
type_text "monthly report"; keys Enter
type_text "ndir ."; keys C-Enter
wait_for "MONTHLY         MONTHLY REPORT"

# F3, V: the report in the pager; q back to the question.
keys F3
wait_for "PRINT OR VIEW:"
type_text "v"; keys Enter
wait_for "REPORT-FIRST-PAGE"
keys q
wait_for "PRINT OR VIEW:"

# P: the printer window; TALVENTEST is not in the list yet, so the list opens, empty, and its
# form adds the printer; Enter in the list chooses it and the report is printed at once.
type_text "p"; keys Enter
wait_for "Select Printer:"
type_text "talventest"; keys Enter
wait_for "Record will be Added"
type_text "TALVENTEST"; keys Enter
wait_for "TALVENTEST"
wait_gone "Record will be Added"
keys Enter

# NPRINT's success line stays on the screen until a key is pressed (or a few seconds pass);
# the key ends it at once and does not reach the program.
wait_for "Queued MONTHLY.QRY on TALVENTEST as job TALVENTEST-"
keys Space
for _ in $(seq 35); do screen | grep -qF "Queued MONTHLY.QRY" || break; sleep 0.1; done
screen | grep -qF "Queued MONTHLY.QRY" && fail "a key did not end NPRINT's success line"

OUT_FILE="$OUT"
for _ in $(seq 300); do
  [ -s "$OUT_FILE" ] && grep -aq REPORT-SECOND-PAGE "$OUT_FILE" && break
  sleep 0.1
done
[ -s "$OUT_FILE" ] || fail "no job reached the queue"
grep -aq REPORT-FIRST-PAGE "$OUT_FILE" || fail "the first page is missing from the printed job"
grep -aq REPORT-SECOND-PAGE "$OUT_FILE" || fail "the second page is missing from the printed job"
between=$(sed -n '/REPORT-FIRST-PAGE/,/REPORT-SECOND-PAGE/p' "$OUT_FILE" | tr -cd '\f' | wc -c)
[ "$between" -ge 1 ] || fail "no page break between the pages"

# The printer window stays open with the printer just used; Esc twice back to the list.
wait_for "Select Printer: TALVENTEST"
keys Escape
sleep 0.2
keys Escape
wait_gone "PRINT OR VIEW:"
keys Escape
echo "PASSED"
exit 0
