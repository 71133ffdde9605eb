#!/usr/bin/env bash
# The fuzz targets of tests/fuzz, built with clang in a build folder of their own.
#
#   run.sh [BUILD]                  builds them and runs each a fixed number of times on its seed
#                                   corpus, with a fixed seed (what ./test does; a few seconds)
#   run.sh --time SECONDS [BUILD]   fuzzes them all at once, one process each, for that long; the
#                                   new inputs they find are kept in BUILD/fuzz-corpus/<target>
#
# BUILD is build-fuzz in the checkout unless given. A failing input is kept in
# BUILD/fuzz-failures/ and named on standard error; run the target on it to see it again:
# BUILD/fuzz/<target> BUILD/fuzz-failures/<file>.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds=""
if [ "${1:-}" = "--time" ]; then
  seconds="${2:?--time needs a number of seconds}"
  shift 2
fi
build="${1:-$top/build-fuzz}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DTALVEN_FUZZ=ON -DTALVEN_TESTS=OFF -DTALVEN_BENCH=OFF -DTALVEN_TOOLS=OFF >/dev/null
cmake --build "$build" --target talven_fuzz

# Runs of each target in the fixed check: a second or two each on one core.
declare -A RUNS=([keys_fuzz]=30000 [report_fuzz]=1000 [settings_fuzz]=5000
                 [ndir_options_fuzz]=20000 [copy_fuzz]=1000 [datafile_fuzz]=300
                 [history_fuzz]=20000 [page_fuzz]=20000)

work="$(mktemp -d "${TMPDIR:-/tmp}/talven-fuzz-run-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz-failures"
# The targets' scratch files go under the run's own folder.
export TMPDIR="$work"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
pids=()
names=()
for program in "$build"/fuzz/*_fuzz; do
  name="$(basename "$program")"
  corpus="$top/tests/fuzz/corpus/${name%_fuzz}"
  mkdir -p "$work/$name/new" "$work/$name/failures"
  if [ -n "$seconds" ]; then
    kept="$build/fuzz-corpus/${name%_fuzz}"
    mkdir -p "$kept"
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/$name/failures/" "$kept" "$corpus" >"$build/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  else
    if ! "$program" -runs="${RUNS[$name]:-2000}" -seed=1 -timeout=10 \
         -artifact_prefix="$work/$name/failures/" "$work/$name/new" "$corpus" >"$work/$name.log" 2>&1; then
      failed=1
      tail -n 40 "$work/$name.log" >&2
    fi
    echo "$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$name.log" || echo 'did not finish')"
  fi
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then failed=1; fi
  name="${names[$i]}"
  echo "$name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$build/$name.log" || echo 'stopped: see '"$build/$name.log")"
done
for f in "$work"/*/failures/*; do
  [ -e "$f" ] || continue
  name="$(basename "$(dirname "$(dirname "$f")")")"
  cp "$f" "$build/fuzz-failures/$name-$(basename "$f")"
  echo "FAILED: $name on $build/fuzz-failures/$name-$(basename "$f")" >&2
  failed=1
done
exit "$failed"
