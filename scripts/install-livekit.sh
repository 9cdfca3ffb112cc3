#!/usr/bin/env bash
# Builds the open-source LiveKit server used by the system tests and caches the binary.
#   scripts/install-livekit.sh <cache dir>
# Prints the path of the binary on stdout. Does nothing when the binary is already cached.
# Needs the Go toolchain; modules come from the configured Go module proxy.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <cache dir>" >&2
  exit 2
fi

version=${LIVEKIT_VERSION:-v1.13.5}
module=github.com/livekit/livekit-server
mkdir -p "$1"
cache=$(cd "$1" && pwd)
out="$cache/livekit-server-$version"

if [ -x "$out" ]; then
  echo "$out"
  exit 0
fi

command -v go >/dev/null || { echo "install-livekit: go is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'chmod -R u+w "$tmp" 2>/dev/null || true; rm -rf "$tmp"' EXIT

echo "install-livekit: building $module $version (takes minutes on a cold cache)" >&2
start=$(date +%s)
# The flags are those of tools/listener and bench/peers, so that the three share Go's build cache.
# The binaries keep no debug information (-s -w), so the compiler makes none either (-dwarf=false:
# a seventh less processor time, 186 s against 161 s for the listener's build from an empty cache).
# A) go install works for tags whose go.mod has no replace directives
# (LIVEKIT_BUILD_FROM_COPY=1 skips it, to exercise B).
if [ -z "${LIVEKIT_BUILD_FROM_COPY:-}" ] && GOBIN="$tmp/bin" CGO_ENABLED=0 GOFLAGS=-buildvcs=false \
    go install -trimpath -ldflags="-s -w" -gcflags=all=-dwarf=false "$module/cmd/server@$version" >&2; then
  built="$tmp/bin/server"
else
  # B) tags with replace directives: build a writable copy of the module as the main module
  # (the module cache copy is read-only).
  echo "install-livekit: go install refused; building a copy of the module" >&2
  src=$(go mod download -json "$module@$version" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["Dir"])')
  cp -r "$src"/. "$tmp/src"
  chmod -R u+w "$tmp/src"
  (cd "$tmp/src" && CGO_ENABLED=0 GOFLAGS=-buildvcs=false go build -trimpath -ldflags="-s -w" -gcflags=all=-dwarf=false -o "$tmp/bin/server" ./cmd/server) >&2
  built="$tmp/bin/server"
fi

# Move into place atomically so a concurrent or interrupted run never leaves half a binary.
cp "$built" "$out.part.$$"
chmod 755 "$out.part.$$"
mv -f "$out.part.$$" "$out"
echo "install-livekit: built $out in $(( $(date +%s) - start )) s" >&2
echo "$out"
