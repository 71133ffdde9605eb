#!/usr/bin/env bash
# The Debian package of the build: cpack -G DEB gives talven_<version>_<arch>.deb with its
# run-time dependencies, the programs, the help file, the manual pages and the licence; the
# package unpacked into a temporary root runs: talven --version, talven ndir /HELP (NDIR /HELP
# as the queries run it) and BROWSE NDIR.HLP in a directory without NDIR.HLP show the installed
# help, and the unpacked program
# on a real terminal finds its stand-ins beside itself (F1 shows the installed help).
# Usage: package_test.sh <build-dir> <source-dir>. Exit 77 (skipped) where cpack or dpkg-deb
# is missing, or tmux cannot run here (after the other checks have passed).
set -u
BUILD=$(cd "${1:?build directory}" && pwd)
SRC=$(cd "${2:?source directory}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAILED: $*"
  [ -n "${SOCK:-}" ] && tmux -L "$SOCK" capture-pane -p -t t 2>/dev/null
  exit 1
}
command -v cpack >/dev/null || skip "cpack is not installed"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
[ -f "$BUILD/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $BUILD"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

version=$("$BUILD/talven" --version | sed -n 's/^talven //p')
[ -n "$version" ] || fail "talven --version names no version"
arch=$(dpkg --print-architecture)
# The data files' fault seam (keyed_fault) is only in the test programs: the program has none of
# its symbols (and nm does see the program's own).
if command -v nm >/dev/null; then
  nm -C "$BUILD/talven" >"$TMP/symbols" 2>&1 || fail "nm cannot read $BUILD/talven: $(head -n 3 "$TMP/symbols")"
  grep -q 'platform::utf8_to_cp437' "$TMP/symbols" || fail "nm shows none of the program's symbols in talven"
  grep 'keyed_fault' "$TMP/symbols" >"$TMP/seam" && fail "talven has the fault seam: $(head -n 5 "$TMP/seam")"
fi
(cd "$TMP" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$TMP/out") >"$TMP/cpack.log" 2>&1 ||
  fail "cpack failed: $(tail -n 20 "$TMP/cpack.log")"
deb="$TMP/out/talven_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$TMP/out")"

# The dependencies: the libraries (ncurses, SQLite, libpq) and the outside programs.
depends=$(dpkg-deb -f "$deb" Depends)
for want in libncursesw6 libtinfo6 libsqlite3-0 libpq5 libcups2 less fonts-dejavu-core; do
  echo ", $depends," | grep -qE ", $want( \\([^)]*\\))?," || fail "Depends lacks $want: $depends"
done
# NPRINT talks to CUPS through libcups: the print commands are only recommended.
echo ", $depends," | grep -q ", cups-client" && fail "Depends names cups-client: $depends"
[ "$(dpkg-deb -f "$deb" Recommends)" = cups-client ] || fail "Recommends is not cups-client"
[ "$(dpkg-deb -f "$deb" Package)" = talven ] || fail "the package is not named talven"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"

# The contents: exactly the installed tree, no test helper.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$TMP/contents"
cat >"$TMP/expected" <<LIST
usr/bin/talven
usr/bin/talven-dbmove
usr/libexec/talven/BROWSE
usr/libexec/talven/NDIR
usr/libexec/talven/NPRINT
usr/share/doc/talven/changelog.gz
usr/share/doc/talven/copyright
usr/share/man/man1/talven-ndir.1.gz
usr/share/man/man1/talven.1.gz
usr/share/man/man1/talven-dbmove.1.gz
usr/share/talven/NDIR.HLP
LIST
sort -o "$TMP/expected" "$TMP/expected"
diff "$TMP/expected" "$TMP/contents" >"$TMP/diff" || fail "the package holds other files than expected: $(cat "$TMP/diff")"

ROOT="$TMP/root"
dpkg-deb -x "$deb" "$ROOT" || fail "dpkg-deb -x failed"
cmp -s "$SRC/LICENSE" "$ROOT/usr/share/doc/talven/copyright" || fail "the copyright file is not the LICENSE"
# The packaged manual pages are the sources (which manpages_test renders and checks).
for page in talven talven-ndir talven-dbmove; do
  zcat "$ROOT/usr/share/man/man1/$page.1.gz" | cmp -s - "$SRC/man/$page.1" ||
    fail "the packaged $page(1) is not man/$page.1"
done

# The unpacked programs run from where they lie, in a data directory without NDIR.HLP.
DATA="$TMP/data"
mkdir -p "$DATA"
cd "$DATA" || fail "cannot enter $DATA"
[ "$("$ROOT/usr/bin/talven" --version)" = "talven $version" ] || fail "the unpacked talven --version says otherwise"
"$ROOT/usr/libexec/talven/NDIR" /HELP >"$TMP/help.txt" || fail "the unpacked NDIR /HELP failed"
cmp -s "$SRC/tools/ndir/NDIR.HLP" "$TMP/help.txt" || fail "NDIR /HELP does not show the installed NDIR.HLP: $(head -n 3 "$TMP/help.txt")"
"$ROOT/usr/bin/talven" ndir /HELP >"$TMP/help.txt" || fail "the unpacked talven ndir /HELP failed"
cmp -s "$SRC/tools/ndir/NDIR.HLP" "$TMP/help.txt" || fail "talven ndir /HELP does not show the installed NDIR.HLP: $(head -n 3 "$TMP/help.txt")"
mkdir -p "$TMP/shown"
tr -d '\r' <"$SRC/tools/ndir/NDIR.HLP" >"$TMP/help.shown"  # BROWSE gives the pager the text, with LF line ends, on its input
PAGER="cat > '$TMP/shown/NDIR.HLP'" "$ROOT/usr/libexec/talven/BROWSE" NDIR.HLP </dev/null || fail "the unpacked BROWSE NDIR.HLP failed"
cmp -s "$TMP/help.shown" "$TMP/shown/NDIR.HLP" || fail "BROWSE NDIR.HLP did not show the installed help"
rm -f "$TMP/shown/NDIR.HLP"

# The unpacked program itself finds BROWSE in libexec/talven beside it: F1 on the main screen.
command -v tmux >/dev/null || skip "tmux is not installed (the package checks passed)"
SOCK="talven-package-$$"
trap 'tmux -L "$SOCK" kill-server 2>/dev/null; rm -rf "$TMP"' EXIT
tmux -u -L "$SOCK" -f /dev/null new-session -d -x 80 -y 25 -s t \
  "cd '$DATA' && PAGER=\"cat > '$TMP/shown/NDIR.HLP'\" TERM=tmux-256color LANG=C.UTF-8 exec '$ROOT/usr/bin/talven'" \; \
  set -g remain-on-exit on || skip "tmux cannot start a session here (the package checks passed)"
for _ in $(seq 150); do
  tmux -L "$SOCK" capture-pane -p -t t | grep -qF "ZEL DISK AUDIT" && break
  sleep 0.1
done
tmux -L "$SOCK" capture-pane -p -t t | grep -qF "ZEL DISK AUDIT" || fail "the unpacked program never showed its main screen"
tmux -L "$SOCK" send-keys -t t F1
for _ in $(seq 150); do cmp -s "$TMP/help.shown" "$TMP/shown/NDIR.HLP" && break; sleep 0.1; done
cmp -s "$TMP/help.shown" "$TMP/shown/NDIR.HLP" || fail "F1 in the unpacked program did not show the installed help"
echo "package $(basename "$deb") built, unpacked and run"
