#!/usr/bin/env bash
# The manual pages render without a warning of man or groff at 80 columns, and they keep up
# with the programs: every command and option of `talven --help` is in talven(1), and every
# option of NDIR.HLP is in talven-ndir(1).
# Usage: manpages_test.sh <build-dir> <source-dir>. Exit 77 (skipped) where man is missing.
set -u
BUILD=$(cd "${1:?build directory}" && pwd)
SRC=$(cd "${2:?source directory}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
command -v man >/dev/null || skip "man is not installed"
command -v groff >/dev/null || skip "groff is not installed"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

render() {  # page -> text in $TMP/<name>.txt; fails on any word on standard error
  local name
  name=$(basename "$1")
  MANWIDTH=80 man --warnings -l "$1" >"$TMP/$name.txt" 2>"$TMP/$name.err" || fail "man could not render $1"
  [ -s "$TMP/$name.err" ] && fail "warnings for $1: $(cat "$TMP/$name.err")"
  grep -q '^NAME' "$TMP/$name.txt" || fail "$1 rendered without a NAME section"
}
for page in "$SRC"/man/*.1; do render "$page"; done
[ -f "$TMP/talven.1.txt" ] && [ -f "$TMP/talven-ndir.1.txt" ] || fail "talven.1 or talven-ndir.1 missing in man/"

# Every command of the usage ("  run NAME ...") is in the synopsis, and every option it names
# ("-C", "--directory") is in talven(1).
[ -x "$BUILD/talven" ] || fail "the program is not built: $BUILD/talven"
"$BUILD/talven" --help >"$TMP/help" || fail "talven --help failed"
words=$(sed -n '/^Commands:/,/^$/p' "$TMP/help" | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p' | sort -u)
[ -n "$words" ] || fail "talven --help names no command"
for w in $words; do
  grep -qE -- "^ +talven( \[-C DIR\])? $w( |\$)" "$TMP/talven.1.txt" || fail "talven(1) does not document '$w' of talven --help"
done
options=$(grep -oE -- '(^|[ [])--?[a-zA-Z][a-z-]*' "$TMP/help" | tr -d ' [' | sort -u)
[ -n "$options" ] || fail "talven --help names no option"
for o in $options; do
  grep -qF -- "$o" "$TMP/talven.1.txt" || fail "talven(1) does not document the option $o of talven --help"
done

# The pages name the version the program reports.
version=$("$BUILD/talven" --version)
for page in "$SRC"/man/*.1; do
  grep -q "^\.TH .* \"$version\"" "$page" || fail "$page does not name the version \"$version\" in .TH"
done

# Every option of NDIR's help text ("  /SUB", "  /HELP  /H  /?") is in talven-ndir(1).
opts=$(sed -n '/^OPTIONS/,/^[A-Z]/p' "$SRC/tools/ndir/NDIR.HLP" | grep -oE '^  (/[A-Z?]+ *)+' | tr -s ' ' '\n' | sort -u)
[ -n "$opts" ] || fail "no options found in NDIR.HLP"
for o in $opts; do
  grep -qwF -- "$o" "$TMP/talven-ndir.1.txt" || fail "talven-ndir(1) does not document $o of NDIR.HLP"
done
echo "man pages render cleanly: $(ls "$SRC"/man/*.1 | wc -l) pages; $(echo $words | wc -w) commands, $(echo $opts | wc -w) NDIR options documented"
