#!/usr/bin/env bash
# The web page of a long run history: 100 runs kept (RUNS), 20,000 big files each (BIG), the
# newest built by "talven run" from its listing. Measures, REPEAT times (default 5):
#   - "talven html NAME -o FILE" against "talven changes NAME --json" (goal: within 3 times);
#   - the page's size (goal: below 5 MB);
#   - the time headless chromium takes to show it against a static page of the same size
#     (goal: within 2 times; bench/page_load.js, with puppeteer-core installed into the build
#     folder as the tests install it).
# ALL_GROW=1: every big file grows every night (the largest table of changes).
#
#   [RUNS=100] [BIG=20000] [REPEAT=5] [ALL_GROW=1] bash bench/history_page_bench.sh [release-build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build-rel}" && pwd)"
runs="${RUNS:-100}" big="${BIG:-20000}" repeat="${REPEAT:-5}"
for p in "$build/talven" "$build/bench/history_page_bench" "$build/bench/report_build_bench"; do
  [ -x "$p" ] || { echo "build $p first (Release, with the benchmarks)" >&2; exit 1; }
done
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base="${TMPDIR:-/tmp}"
work="$(mktemp -d "$base/talven-page-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
extra=()
[ -z "${ALL_GROW:-}" ] || extra=(--all-grow)
"$build/bench/report_build_bench" query "$work" BENCH "cat listing.txt"
start=$(date +%s%N)
"$build/bench/history_page_bench" fill "$work" BENCH "$runs" "$big" "${extra[@]}"
(cd "$work" && "$build/talven" run BENCH >/dev/null)
echo "history of $runs runs x $big big files made in $(( ($(date +%s%N) - start) / 1000000 )) ms" \
     "(HISTORY.DAT $(stat -c %s "$work/HISTORY.DAT") bytes, report $(stat -c %s "$work/BENCH.QRY") bytes)"

# Best and median of REPEAT wall times of a command, in seconds.
times() {
  local out=() i t0 t1
  for ((i = 0; i < repeat; i++)); do
    t0=$(date +%s%N)
    (cd "$work" && "$@" >/dev/null)
    t1=$(date +%s%N)
    out+=("$(( (t1 - t0) / 1000 ))")
  done
  printf '%s\n' "${out[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f %.3f\n", a[1] / 1e6, a[int((NR + 1) / 2)] / 1e6 }'
}
read -r cb cm < <(times "$build/talven" changes BENCH --json)
read -r hb hm < <(times "$build/talven" html BENCH -o page.html)
size=$(stat -c %s "$work/page.html")
rows=$(grep -c '^<tr><td class=\(new\|grown\|gone\)>' "$work/page.html" || true)
printf 'changes --json: best %s s, median %s s\n' "$cb" "$cm"
printf 'html -o:        best %s s, median %s s  (%s x changes by the medians; goal: below 3)\n' "$hb" "$hm" \
  "$(awk -v h="$hm" -v c="$cm" 'BEGIN { printf "%.2f", h / c }')"
printf 'page: %s bytes (%s MB; goal: below 5 MB), %s rows of big files\n' "$size" \
  "$(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1e6 }')" "$rows"

if [ -x /usr/bin/chromium ] && command -v node >/dev/null; then
  bash "$here/tests/browser/install_driver.sh" "$build/browser-driver"
  NODE_PATH="$build/browser-driver/node_modules" node "$here/bench/page_load.js" "$work/page.html" "$repeat"
else
  echo "no chromium or node: the page's load time is not measured"
fi
