#!/usr/bin/env bash
# Builds the test listener into the build tree:
#   tools/listener/build.sh <build dir>      -> <build dir>/lk-listener (path printed on stdout)
#
# The listener uses the LiveKit Go SDK pinned in go.mod, with two small edits applied to a
# writable copy of that SDK in the build tree (never to the module cache, never committed):
#  1. pion gathers loopback host candidates. Without it the SDK gathers no candidate at all in
#     a network namespace that has only `lo`, and ICE never starts.
#  2. user data packets keep the packet kind (reliable/lossy) the server stamped on them, so the
#     listener can report it.
#  3. the server's answer to the publisher offer is written to the debug log (--verbose), as
#     the server's offers already are.
# The build uses a generated go.mod (-modfile) that points the SDK at that copy; the committed
# go.mod and go.sum stay untouched and pin every module by hash.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
work="$build/.cache/listener"
out="$build/lk-listener"
sdk=github.com/livekit/server-sdk-go/v2

command -v go >/dev/null || { echo "listener build: go is not installed" >&2; exit 1; }
cd "$here"
version=$(go list -m -f '{{.Version}}' "$sdk")
copy="$work/server-sdk-go-$version-p3"  # bump the suffix when the edits change

if [ ! -f "$copy/.patched" ]; then
  src=$(go mod download -json "$sdk@$version" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["Dir"])')
  chmod -R u+w "$copy" 2>/dev/null || true
  rm -rf "$copy"
  mkdir -p "$work"
  cp -r "$src" "$copy"
  chmod -R u+w "$copy"
  python3 - "$copy" <<'PY'
import pathlib, sys
root = pathlib.Path(sys.argv[1])
edits = [
    ("transport.go",
     "\tse := webrtc.SettingEngine{}\n",
     "\tse := webrtc.SettingEngine{}\n\tse.SetIncludeLoopbackCandidate(true)\n"),
    ("data.go",
     "type UserDataPacket struct {\n\tPayload []byte\n",
     "type UserDataPacket struct {\n\tPayload []byte\n\tKind    livekit.DataPacket_Kind\n"),
    ("engine.go",
     "\t\te.engineHandler.OnDataPacket(identity, &UserDataPacket{\n\t\t\tPayload: m.Payload,\n",
     "\t\te.engineHandler.OnDataPacket(identity, &UserDataPacket{\n\t\t\tPayload: m.Payload,\n\t\t\tKind:    packet.Kind, //nolint\n"),
    ("engine.go",
     '\t\te.log.Debugw("successfully set publisher answer")\n',
     '\t\te.log.Debugw("successfully set publisher answer", "answer", sd)\n'),
]
for name, old, new in edits:
    path = root / name
    text = path.read_text()
    if text.count(old) != 1:
        sys.exit(f"listener build: anchor not found exactly once in {name}; the SDK changed, update build.sh")
    path.write_text(text.replace(old, new))
PY
  touch "$copy/.patched"
fi

# Up to date: nothing newer than the binary among the sources (the SDK copy is keyed by name).
if [ -x "$out" ] && [ -z "$(find main.go go.mod go.sum build.sh -newer "$out" 2>/dev/null)" ]; then
  echo "$out"
  exit 0
fi

cp go.mod "$work/go.mod"
cp go.sum "$work/go.sum"
go mod edit -modfile="$work/go.mod" -replace="$sdk=$copy"
start=$(date +%s)
CGO_ENABLED=0 GOFLAGS=-buildvcs=false go build -modfile="$work/go.mod" -trimpath -ldflags="-s -w" -gcflags=all=-dwarf=false -o "$out.part.$$" .
mv -f "$out.part.$$" "$out"
echo "listener build: $out in $(( $(date +%s) - start )) s" >&2
echo "$out"
