#!/usr/bin/env bash
# The Debian package as an admin makes it: a Release build of its own (no tests, no benchmarks)
# with Debian's hardening flags, cpack -G DEB, then lintian on the package with no error and
# no warning; every program in it hardened (read-only relocations bound at start, the stack
# protector, fortified functions where the program has any to fortify); the package's changelog
# names the version the program and the package report; the program has no fault seam. Run by
# ./test after the test suite.
# Usage: package_release.sh <build-dir> <source-dir>. Exit 77 (skipped) where lintian, cpack,
# readelf or nm is missing.
set -u
BUILD=${1:?build directory}
SRC=$(cd "${2:?source directory}" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
for tool in cmake cpack lintian readelf dpkg-deb nm; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVEN_TESTS=OFF -DTALVEN_BENCH=OFF \
  >"$TMP/configure.log" 2>&1 || fail "configure failed: $(tail -n 20 "$TMP/configure.log")"
grep -q "Hardening flags:.*-D_FORTIFY_SOURCE" "$TMP/configure.log" || fail "the Release build takes no hardening flags"
cmake --build "$BUILD" >"$TMP/build.log" 2>&1 || fail "build failed: $(tail -n 30 "$TMP/build.log")"
BUILD=$(cd "$BUILD" && pwd)
(cd "$TMP" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$TMP/out") >"$TMP/cpack.log" 2>&1 ||
  fail "cpack failed: $(tail -n 20 "$TMP/cpack.log")"
version=$("$BUILD/talven" --version | sed -n 's/^talven //p')
deb="$TMP/out/talven_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$TMP/out")"

# The data files' fault seam (keyed_fault) is only in the tests' build: the Release program has
# none of its symbols (and nm does see the program's own).
nm -C "$BUILD/talven" >"$TMP/symbols" 2>&1 || fail "nm cannot read $BUILD/talven: $(head -n 3 "$TMP/symbols")"
grep -q 'platform::utf8_to_cp437' "$TMP/symbols" || fail "nm shows none of the program's symbols in talven"
grep 'keyed_fault' "$TMP/symbols" >"$TMP/seam" && fail "the Release talven has the fault seam: $(head -n 5 "$TMP/seam")"

# lintian: every tag shown (informational ones too), none an error or a warning.
lintian --display-info --pedantic "$deb" >"$TMP/lintian.txt" 2>"$TMP/lintian.err"
grep -q . "$TMP/lintian.err" && grep -v "root privileges" "$TMP/lintian.err" | grep -q . &&
  fail "lintian could not check the package: $(cat "$TMP/lintian.err")"
cat "$TMP/lintian.txt"
grep -E '^[EW]: ' "$TMP/lintian.txt" && fail "lintian reports errors or warnings on $(basename "$deb")"

# The programs as installed: hardened.
ROOT="$TMP/root"
dpkg-deb -x "$deb" "$ROOT" || fail "dpkg-deb -x failed"
fortified=0
for f in "$ROOT"/usr/bin/* "$ROOT"/usr/libexec/talven/*; do
  name=${f#"$ROOT"/}
  readelf -lW "$f" | grep -q GNU_RELRO || fail "$name has no read-only relocations (relro)"
  readelf -dW "$f" | grep -qE 'BIND_NOW|FLAGS_1.*NOW' || fail "$name is not bound at start (bindnow)"
  readelf --dyn-syms -W "$f" | grep -q '__stack_chk_fail' || fail "$name has no stack protector"
  readelf -hW "$f" | grep -q 'DYN' || fail "$name is not position independent"
  readelf --dyn-syms -W "$f" | grep -qE ' __[a-z0-9_]+_chk(@|$)' && fortified=$((fortified + 1))
done
readelf --dyn-syms -W "$ROOT/usr/bin/talven" | grep -qE ' __[a-z0-9_]+_chk(@|$)' ||
  fail "usr/bin/talven calls no fortified function (_FORTIFY_SOURCE)"

# The changelog: Debian's format, its newest entry the version of the program and the package.
changelog="$ROOT/usr/share/doc/talven/changelog.gz"
[ -f "$changelog" ] || fail "the package has no usr/share/doc/talven/changelog.gz"
first=$(zcat "$changelog" | head -n 1)
[ "$first" = "talven ($version) stable; urgency=medium" ] || fail "the changelog's newest entry is '$first', not $version"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
zcat "$changelog" | grep -qE '^ -- .+ <.+>  [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [+-][0-9]{4}$' ||
  fail "the changelog's entries have no trailer line"
echo "package $(basename "$deb"): lintian without errors or warnings, $fortified programs fortified, changelog of $version"
