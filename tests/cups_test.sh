#!/usr/bin/env bash
# Prints a small report through the NPRINT stand-in on a private CUPS scheduler whose one
# queue writes into a file, and checks that the text and its page break arrive; an unknown
# queue and a scheduler that is gone must give clear failures. Usage: cups_test.sh <build-dir>
# Exit 77 (skipped) where a private scheduler cannot be started here.
set -u
BUILD=$(cd "${1:?build directory}" && pwd)
NPRINT="$BUILD/tools/NPRINT"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; [ -n "${TMP:-}" ] && [ -f "$TMP/log/error_log" ] && tail -n 30 "$TMP/log/error_log"; exit 1; }

[ -x "$NPRINT" ] || fail "NPRINT stand-in not built: $NPRINT"
source "$(dirname "${BASH_SOURCE[0]}")/support/private_cupsd.sh"
start_private_cupsd

cd "$TMP" || fail "cd"
printf 'LAN Disk Audit Report\r\nFIRST PAGE LINE\r\n\f\r\nSECOND PAGE LINE\r\n\f\r\n' > MONTHLY.QRY
said=$("$NPRINT" MONTHLY.QRY q=TALVENTEST 2>&1); rc=$?
[ $rc -eq 0 ] || fail "NPRINT on TALVENTEST gave $rc: $said"
echo "$said" | grep -Eq '^Queued MONTHLY.QRY on TALVENTEST as job TALVENTEST-[0-9]+$' \
  || fail "NPRINT did not name the job: $said"

# Wait (bounded) for the job to reach the device file.
for _ in $(seq 300); do
  [ -s "$OUT" ] && ! lpstat -o TALVENTEST 2>/dev/null | grep -q . && break
  sleep 0.1
done
[ -s "$OUT" ] || fail "the job did not reach the device file within 30 s"
grep -aq 'FIRST PAGE LINE' "$OUT" || fail "first page text missing"
grep -aq 'SECOND PAGE LINE' "$OUT" || fail "second page text missing"
# The page break: a form feed after the first page's text and before the second's.
between=$(sed -n '/FIRST PAGE LINE/,/SECOND PAGE LINE/p' "$OUT" | tr -cd '\f' | wc -c)
[ "$between" -ge 1 ] || { od -c "$OUT" | head -40; fail "no page break between the two pages"; }

said=$("$NPRINT" MONTHLY.QRY Q=NOSUCHQUEUE 2>&1); rc=$?
[ $rc -ne 0 ] || fail "an unknown queue gave exit status 0"
echo "$said" | grep -q 'print queue NOSUCHQUEUE is unknown' || fail "unclear message for an unknown queue: $said"

said=$("$NPRINT" NOFILE.QRY Q=TALVENTEST 2>&1); rc=$?
[ $rc -ne 0 ] || fail "a missing file gave exit status 0"
echo "$said" | grep -q 'NOFILE.QRY: file not found' || fail "unclear message for a missing file: $said"

# With the scheduler gone no print service answers.
kill "$CUPSD_PID"; wait "$CUPSD_PID" 2>/dev/null; CUPSD_PID=""
said=$("$NPRINT" MONTHLY.QRY Q=TALVENTEST 2>&1); rc=$?
[ $rc -ne 0 ] || fail "printing without a scheduler gave exit status 0"
echo "$said" | grep -q 'no print service answers' || fail "unclear message without a scheduler: $said"

echo "PASSED"
exit 0
