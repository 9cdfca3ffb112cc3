#!/usr/bin/env bash
# The main job, on this machine alone: builds vornix-publish, starts a LiveKit server on loopback,
# publishes a tone and data messages into a room, and shows what a listener in that room received.
#   scripts/demo.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VORNIX_JOBS:-2}

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target vornix-publish opus-tone-frames
cache=${VORNIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish}
LIVEKIT_SERVER_BIN=$(bash scripts/install-livekit.sh "$cache/livekit")
LK_LISTENER_BIN=$(bash tools/listener/build.sh "$root/build")
export LIVEKIT_SERVER_BIN LK_LISTENER_BIN
exec python3 scripts/demo.py "$root/build" "${1:-10}"
