#!/usr/bin/env bash
# Installs the browser driver the page tests use, puppeteer-core at a pinned version, from the
# npm registry into DIR/node_modules (no browser of its own: the tests drive Debian's chromium).
# Does nothing when that version is there already; several tests calling it at once install it
# once.
#   install_driver.sh DIR
set -euo pipefail
dir="$1"
version=23.11.1
mkdir -p "$dir"
exec 9>"$dir/.install.lock"
flock 9
if [ -f "$dir/node_modules/puppeteer-core/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dir/node_modules/puppeteer-core/package.json"; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm is missing (scripts/deps.sh test installs it)" >&2; exit 1; }
[ -f "$dir/package.json" ] || echo '{"private": true}' > "$dir/package.json"
PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund --loglevel=error \
  "puppeteer-core@$version" >&2
