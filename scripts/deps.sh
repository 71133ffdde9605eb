#!/usr/bin/env bash
# Installs the Debian packages that are missing, by list:
#   deps.sh run      what building and running the program needs (./run)
#   deps.sh package  that and what making the Debian package needs (cpack -G DEB)
#   deps.sh test     all that and what the tests and the benchmarks need (./test; the default)
set -euo pipefail
# Building: the compiler, the build tools and the headers of the libraries linked (cairo,
# pango and fontconfig for the page printers' PDF).
BUILD=(g++ cmake ninja-build pkg-config libncurses-dev libsqlite3-dev libcups2-dev libpq-dev
       libcairo2-dev libpango1.0-dev libfontconfig-dev)
# Running: the pager the stand-ins start and the font NPRINT draws page printers' pages in
# (NPRINT talks to the print system through libcups).
RUN=(less fonts-dejavu-core)
# Making the package: dpkg-shlibdeps (dpkg-dev) and file, which cpack needs to find the
# programs' libraries.
PACKAGE=(dpkg-dev file)
# Testing: test and benchmark libraries, the real terminal, a private print scheduler with its
# filters and commands (cups-client: lpadmin, lpstat), the sqlite3 shell, the manual-page
# checker, lintian for the package, a
# private PostgreSQL server, clang with its run-time libraries (libFuzzer, the sanitizers)
# for the fuzz targets, the browser the web page is opened in and node with npm to install
# its driver (puppeteer-core, into the build folder), promtool (package prometheus) that
# checks the metrics, and the network namespaces and process tools (iproute2, procps) of the
# soak across hosts; strace and time for the benchmarks that time a run.
TEST=(libgtest-dev libgmock-dev libbenchmark-dev tmux cups cups-bsd cups-client cups-filters sqlite3
      man-db groff-base lintian util-linux poppler-utils postgresql clang libclang-rt-dev
      chromium nodejs prometheus iproute2 procps strace time)
# (a node of another origin brings its own npm, and Debian's npm would conflict with it)
command -v npm >/dev/null 2>&1 || TEST+=(npm)

case "${1:-test}" in
  run) PACKAGES=("${BUILD[@]}" "${RUN[@]}") ;;
  package) PACKAGES=("${BUILD[@]}" "${RUN[@]}" "${PACKAGE[@]}") ;;
  test) PACKAGES=("${BUILD[@]}" "${RUN[@]}" "${PACKAGE[@]}" "${TEST[@]}") ;;
  *) echo "usage: deps.sh [run|package|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Another apt or dpkg at work holds the lock: wait for it rather than fail.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
