#!/usr/bin/env bash
# Times NPRINT on a large report (PAGES pages of 59 lines, code page 437 letters and frame
# characters on every line) on a private CUPS scheduler, on its page printer (NPRINT's own
# PDF) and its text printer, from the call to the job's outcome, and checks the sheet count.
#
#   bash bench/print_bench.sh [release-build-dir] [pages]
# Default build dir: build-rel beside this script's checkout; default 1700 pages (~100000 lines).
# Needs root (the private scheduler) and pdfinfo.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build-rel}" && pwd)"
pages="${2:-1700}"
NPRINT="$build/tools/NPRINT"
[ -x "$NPRINT" ] || { echo "build $NPRINT first (Release)" >&2; exit 1; }
skip() { echo "cannot run here: $*" >&2; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
source "$here/tests/support/private_cupsd.sh"
start_private_cupsd >/dev/null 2>&1

cd "$TMP" || fail "cd"
awk -v pages="$pages" 'BEGIN {
  for (p = 0; p < pages; p++) {
    for (i = 0; i < 58; i++) printf "FILE%07d.DAT          1,234  1-01-93 CAF\202 \263\333\263\r\n", p * 58 + i
    printf "\f\r\n"
  }
}' > BIG.QRY
echo "report: $pages pages, $(wc -c < BIG.QRY) bytes"
for q in TALVENPDF TALVENTEST; do
  start=$(date +%s.%N)
  "$NPRINT" BIG.QRY "Q=$q" >/dev/null || fail "NPRINT on $q"
  end=$(date +%s.%N)
  if [ "$q" = TALVENPDF ]; then sheets=$(pdfinfo "$OUT_PDF" | awk '/^Pages:/ {print $2}')
  else sheets=$(tr -cd '\f' < "$OUT" | wc -c); fi
  printf '%-11s %6.2f s  %s sheets\n' "$q" "$(awk "BEGIN {print $end - $start}")" "$sheets"
  [ "$sheets" -eq "$pages" ] || fail "$q printed $sheets sheets for $pages pages"
done
