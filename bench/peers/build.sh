#!/usr/bin/env bash
# Builds the benchmark's Go peers (the publisher on the official LiveKit Go SDK and the data sink)
# into the cache, keyed by their sources, the Go version and the SDK copy:
#   bench/peers/build.sh <build dir>   -> prints the directory holding bench-go-publisher and bench-data-sink
#
# The modules are pinned like tools/listener's (same versions, so the module cache is shared), and
# the SDK is the copy tools/listener/build.sh prepares under <build dir> with its edits (loopback
# host candidates: without them pion gathers nothing in a namespace that has only `lo`).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
sdk=github.com/livekit/server-sdk-go/v2

command -v go >/dev/null || { echo "bench peers build: go is not installed" >&2; exit 1; }
bash "$root/tools/listener/build.sh" "$build" >/dev/null  # prepares the SDK copy
cd "$here"
version=$(go list -m -f '{{.Version}}' "$sdk")
copy=$(ls -d "$build/.cache/listener/server-sdk-go-$version"-p* | tail -n 1)
[ -f "$copy/.patched" ] || { echo "bench peers build: no prepared SDK copy under $build/.cache/listener" >&2; exit 1; }

key=$( { go version; basename "$copy"; cat go.mod go.sum build.sh publisher/*.go sink/*.go internal/*/*.go; } | sha256sum | cut -c1-16)
cache=${VORNIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish}
out="$cache/bench-peers/$key"
if [ -x "$out/bench-go-publisher" ] && [ -x "$out/bench-data-sink" ]; then
  echo "$out"
  exit 0
fi

work="$build/.cache/bench-peers"
mkdir -p "$work" "$out"
cp go.mod "$work/go.mod"
cp go.sum "$work/go.sum"
go mod edit -modfile="$work/go.mod" -replace="$sdk=$copy"
start=$(date +%s)
for cmd in publisher:bench-go-publisher sink:bench-data-sink; do
  CGO_ENABLED=0 GOFLAGS=-buildvcs=false go build -modfile="$work/go.mod" -trimpath -ldflags="-s -w" -gcflags=all=-dwarf=false \
    -o "$out/${cmd#*:}.part.$$" "./${cmd%%:*}"
  mv -f "$out/${cmd#*:}.part.$$" "$out/${cmd#*:}"
done
echo "bench peers build: $out in $(( $(date +%s) - start )) s" >&2
echo "$out"
