#!/usr/bin/env bash
# Installs the listener page's LiveKit client library, pinned by web/package-lock.json, into the
# build tree:  web/build.sh <build dir>   -> <build dir>/web (path printed on stdout)
# Does nothing when the installed copy matches the lock file. npm keeps its download cache
# outside the clone (~/.npm), so a fresh clone installs from it without downloading again.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1/web"
out=$(cd "$1/web" && pwd)

command -v npm >/dev/null || { echo "page build: npm is not installed" >&2; exit 1; }
if [ -f "$out/node_modules/livekit-client/dist/livekit-client.umd.js" ] &&
   cmp -s "$here/package-lock.json" "$out/package-lock.json"; then
  echo "$out"
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$here/.npmrc" "$out/"
start=$(date +%s)
# --ignore-scripts: the page needs the published files only; nothing of it runs under Node.
(cd "$out" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >&2
echo "page build: LiveKit client installed in $out in $(( $(date +%s) - start )) s" >&2
echo "$out"
