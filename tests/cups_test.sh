#!/usr/bin/env bash
# Prints a small report through the NPRINT stand-in on a private CUPS scheduler whose queues
# write into files, and checks that the text and its page break arrive, and what the page
# printer's PDF is (its size, fonts, title and text); a job that prints nothing, an unknown queue and a scheduler that is gone must give clear failures, and names
# holding terminal control sequences must reach the messages only as visible characters.
# Usage: cups_test.sh <build-dir>
# Exit 77 (skipped) where a private scheduler cannot be started here.
set -u
BUILD=$(cd "${1:?build directory}" && pwd)
NPRINT="$BUILD/tools/NPRINT"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; [ -n "${TMP:-}" ] && [ -f "$TMP/log/error_log" ] && tail -n 30 "$TMP/log/error_log"; exit 1; }

[ -x "$NPRINT" ] || fail "NPRINT stand-in not built: $NPRINT"
# True when the text holds no control byte (but line ends) and no C1 character.
no_controls() { ! printf '%s' "$1" | tr -d '\n' | LC_ALL=C grep -qaP '[\x00-\x1f\x7f]|\xc2[\x80-\x9f]'; }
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

# A text printer that takes only ASCII: the filter drops the job with an accented letter, and
# NPRINT must say so rather than "Queued".
add_text_queue ASCIIONLY "$TMP/out/ascii.prn"
printf 'Caf\x82\r\n\f\r\n' > ACCENT.QRY
said=$("$NPRINT" ACCENT.QRY Q=ASCIIONLY 2>&1); rc=$?
[ $rc -eq 1 ] || fail "a job that printed nothing gave exit status $rc: $said"
echo "$said" | grep -q 'Queued' && fail "a job that printed nothing was reported as queued: $said"
echo "$said" | grep -q 'job ASCIIONLY-[0-9]* printed nothing' || fail "unclear message for a job that printed nothing: $said"
echo "$said" | grep -q 'ACCENT.QRY was not printed' || fail "the message does not say the file was not printed: $said"

# The page printer: a report of 6 pages (frame characters and accented letters on every line)
# is a PDF of 6 sheets under 100 KB, the font embedded as a subset, with the file's name as
# its title and NPRINT as its creator, whose text reads back in UTF-8.
awk 'BEGIN { for (p = 0; p < 6; p++) { for (i = 0; i < 58; i++) printf "FILE%07d.DAT   1,234  1-01-93 CAF\202 \263\333\263\r\n", p * 58 + i; printf "\f\r\n" } }' > SIX.QRY
said=$("$NPRINT" SIX.QRY Q=TALVENPDF 2>&1); rc=$?
[ $rc -eq 0 ] || fail "NPRINT on TALVENPDF gave $rc: $said"
for _ in $(seq 300); do
  [ -s "$OUT_PDF" ] && ! lpstat -o TALVENPDF 2>/dev/null | grep -q . && break
  sleep 0.1
done
size=$(wc -c < "$OUT_PDF")
[ "$size" -gt 0 ] && [ "$size" -lt 102400 ] || fail "the 6-page PDF has $size bytes, not under 100 KB"
info=$(pdfinfo "$OUT_PDF") || fail "pdfinfo cannot read the PDF"
echo "$info" | grep -Eq '^Pages: +6$' || fail "the PDF does not have 6 pages: $info"
echo "$info" | grep -Eq '^Title: +SIX.QRY$' || fail "the PDF's title is not the file's name: $info"
echo "$info" | grep -Eq '^Creator: +TALVEN NPRINT$' || fail "the PDF does not name its creator: $info"
fonts=$(pdffonts "$OUT_PDF" | tail -n +3)
[ -n "$fonts" ] || fail "the PDF names no font"
echo "$fonts" | awk '$(NF-4) != "yes" || $(NF-3) != "yes" || $(NF-2) != "yes" { bad = 1 } END { exit bad }' \
  || fail "a font is not embedded as a subset with its Unicode map: $fonts"
text=$(pdftotext -layout -enc UTF-8 "$OUT_PDF" -)
[ "$(echo "$text" | grep -c 'CAFé │█│')" -eq 348 ] || fail "the PDF's text is not the report's: $(echo "$text" | head -3)"
echo "$text" | grep -q '^FILE0000347.DAT  *1,234  *1-01-93 CAFé │█│' || fail "the last line of the report is not in the PDF's text"

# A stopped printer: the job is queued and waits; NPRINT says so and why, the print system's
# reason shown in visible characters, with exit status 3 (queued, not printed yet).
DISABLE=$(command -v cupsdisable || echo /usr/sbin/cupsdisable)
if [ -x "$DISABLE" ]; then
  add_text_queue HALTED "$TMP/out/halted.prn" UTF-8
  "$DISABLE" -h "$SERVER" -r $'paper jam\e]2;PWNED\a' HALTED || fail "cupsdisable failed"
  said=$("$NPRINT" MONTHLY.QRY Q=HALTED 2>&1); rc=$?
  [ $rc -eq 3 ] || fail "a job on a stopped printer gave exit status $rc: $said"
  echo "$said" | grep -Eq '^Queued MONTHLY.QRY on HALTED as job HALTED-[0-9]+$' || fail "no Queued line for a waiting job: $said"
  echo "$said" | grep -q 'It waits: print queue HALTED is stopped: paper jam←]2;PWNED•' || fail "unclear message for a stopped printer: $said"
  no_controls "$said" || fail "control bytes of the print system's message reached NPRINT's"
fi

# Names holding terminal control sequences (set the title, write the clipboard, clear the
# screen) show as code page 437 glyphs; no control byte or C1 character reaches the terminal.
for hostile in $'\e]2;PWNED\a' $'\e]52;c;SGVsbG8=\a' $'\e[2J\e[H' $'\x9b2J'; do
  said=$("$NPRINT" MONTHLY.QRY "Q=$hostile" 2>&1); rc=$?
  [ $rc -eq 1 ] || fail "a queue named with control bytes gave exit status $rc"
  no_controls "$said" || { printf '%s' "$said" | od -c | head; fail "control bytes reached the message"; }
  echo "$said" | grep -q 'print queue .* is unknown' || fail "unclear message for a hostile queue name: $said"
  said=$("$NPRINT" "$hostile.QRY" Q=TALVENTEST 2>&1)
  no_controls "$said" || { printf '%s' "$said" | od -c | head; fail "control bytes of a file name reached the message"; }
done
said=$("$NPRINT" MONTHLY.QRY $'Q=\e]2;PWNED\a' 2>&1)
echo "$said" | grep -qF 'print queue ←]2;PWNED• is unknown' || fail "the queue name is not shown in code page glyphs: $said"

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
