#!/usr/bin/env bash
# Times NPRINT on reports of several sizes (pages of 59 lines, code page 437 letters and
# frame characters on every line) on a private CUPS scheduler: on its page printer (NPRINT's
# own PDF) the size of the PDF, the time from the call to NPRINT's answer, its exit status and
# what it said; then the bench waits for the job to end and counts the sheets, which must be
# the report's pages. On the text printer the same for the last size.
#
#   bash bench/print_bench.sh [release-build-dir] [pages ...]
# Default build dir: build-rel beside this script's checkout; default sizes 6, 460 and 17000
# pages (17,000 pages: about 1,000,000 lines). Needs root (the private scheduler), pdfinfo.
# Goals: the 6-page PDF under 100 KB; every size prints whole; NPRINT says "Queued" (exit 0)
# when the job printed within its wait, and that the job is still printing (exit 3) when not.
set -u
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build-rel}" && pwd)"
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(6 460 17000)
NPRINT="$build/tools/NPRINT"
[ -x "$NPRINT" ] || { echo "build $NPRINT first (Release)" >&2; exit 1; }
skip() { echo "cannot run here: $*" >&2; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
source "$here/tests/support/private_cupsd.sh"
start_private_cupsd >/dev/null 2>&1

cd "$TMP" || fail "cd"
report() {
  awk -v pages="$1" 'BEGIN {
    for (p = 0; p < pages; p++) {
      for (i = 0; i < 58; i++) printf "FILE%07d.DAT          1,234  1-01-93 CAF\202 \263\333\263\r\n", p * 58 + i
      printf "\f\r\n"
    }
  }' > "R$1.QRY"
}
# Waits until the queue holds no job (at most an hour); the seconds waited.
wait_queue() {
  local start=$(date +%s.%N)
  for _ in $(seq 36000); do lpstat -o "$1" 2>/dev/null | grep -q . || break; sleep 0.1; done
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}
run() {
  local q=$1 pages=$2
  [ -f "R$pages.QRY" ] || report "$pages"
  local start end said rc waited sheets size
  start=$(date +%s.%N)
  said=$("$NPRINT" "R$pages.QRY" "Q=$q" 2>&1); rc=$?
  end=$(date +%s.%N)
  waited=$(wait_queue "$q")
  if [ "$q" = TALVENPDF ]; then
    sheets=$(pdfinfo "$OUT_PDF" 2>/dev/null | awk '/^Pages:/ {print $2}')
    size=$(wc -c < "$OUT_PDF")
  else
    sheets=$(tr -cd '\f' < "$OUT" | wc -c)
    size=$(wc -c < "$OUT")
  fi
  printf '%-10s %6s pages  %10s bytes  NPRINT %6.2f s, exit %s: %s\n' "$q" "$pages" "$size" \
    "$(awk "BEGIN {print $end - $start}")" "$rc" "$(echo "$said" | tail -n +2 | tr '\n' ' ')"
  printf '%-10s %6s pages  job ended %s s after NPRINT; %s sheets\n' "" "$pages" "$waited" "${sheets:-none}"
  case $rc in
    0) echo "$said" | grep -q "^Queued R$pages.QRY on $q as job" || fail "exit 0 without Queued: $said" ;;
    3) echo "$said" | grep -Eq 'still printing|waits for its printer' || fail "exit 3 without saying where the job stands: $said" ;;
    *) fail "NPRINT on $q gave exit $rc: $said" ;;
  esac
  [ "${sheets:-0}" -eq "$pages" ] || fail "$q printed ${sheets:-no} sheets for $pages pages"
  if [ "$q" = TALVENPDF ] && [ "$pages" -eq 6 ] && [ "$size" -ge 102400 ]; then
    fail "the 6-page PDF has $size bytes, not under 100 KB"
  fi
}
for pages in "${sizes[@]}"; do run TALVENPDF "$pages"; done
run TALVENTEST "${sizes[${#sizes[@]}-1]}"
