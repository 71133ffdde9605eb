#!/usr/bin/env bash
# Prints files with NPRINT on a private CUPS scheduler, on its page printer (TALVENPDF) and
# its text printer (TALVENTEST), and keeps what each printer wrote.
# Usage: print_jobs.sh <NPRINT> <dir> <file>... (files in <dir>). For every file F it leaves
# in <dir>: F.pdf (the page printer's device file), F.prn (the text printer's), and F.pdf.said,
# F.prn.said (NPRINT's messages, its exit status on the last line).
# Exit 77 where a private scheduler cannot be started here, 1 on other failures.
set -u
NPRINT=${1:?NPRINT}
DIR=${2:?directory}
shift 2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; [ -n "${TMP:-}" ] && [ -f "$TMP/log/error_log" ] && grep -v ' D ' "$TMP/log/error_log" | tail -n 20; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/private_cupsd.sh"
start_private_cupsd

cd "$DIR" || fail "cd $DIR"
for f in "$@"; do
  for q in TALVENPDF:pdf:"$OUT_PDF" TALVENTEST:prn:"$OUT"; do
    queue=${q%%:*}; rest=${q#*:}; ext=${rest%%:*}; device=${rest#*:}
    rm -f "$device"
    "$NPRINT" "$f" "Q=$queue" > "$f.$ext.said" 2>&1
    rc=$?
    echo "$rc" >> "$f.$ext.said"
    # NPRINT has waited for the job to finish (exit 0): the device file is complete. On a
    # machine so busy that the job was still under way when NPRINT stopped waiting (exit 3),
    # the job is waited for here (at most a minute).
    if [ "$rc" -eq 3 ]; then
      for _ in $(seq 600); do lpstat -o "$queue" 2>/dev/null | grep -q . || break; sleep 0.1; done
    fi
    [ -f "$device" ] && cp "$device" "$f.$ext"
  done
done
exit 0
