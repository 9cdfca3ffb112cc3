#!/usr/bin/env bash
# The main job, on this machine alone: installs and builds what it needs, starts a LiveKit server
# on loopback, runs vornix-publish fed by vornix-feed (a 440 Hz tone, or a file) with a now-playing
# message every few seconds, and serves the listener page on 127.0.0.1. Prints the page's URL and
# runs until Ctrl-C.
#   scripts/demo.sh [--seconds N] [--file F.opus] [--port P]
# Builds in build/ with the flags of scripts/test.sh, so the two share one build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VORNIX_JOBS:-2}

demo_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds | --file | --port)
      [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; }
      demo_args+=("$1" "$2")
      shift 2 ;;
    [0-9]*) demo_args+=(--seconds "$1"); shift ;;  # the older form: scripts/demo.sh 30
    -h | --help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument '$1' (--seconds N, --file F.opus, --port P)" >&2; exit 2 ;;
  esac
done

start=$(date +%s)
step() {
  local what=$1
  shift
  local t=$(date +%s)
  echo "demo: $what ..."
  "$@"
  echo "demo: $what: $(( $(date +%s) - t )) s"
}

step "Debian packages" bash scripts/install-deps.sh
step "libsrtp2 with OpenSSL (built once, then cached)" bash -c 'bash scripts/install-srtp.sh >/dev/null'
configure() {
  cmake -S . -B build -G Ninja -DVORNIX_WERROR=ON -DVORNIX_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNIX_SRTP_PREFIX="$(bash scripts/install-srtp.sh)" >/dev/null
}
step "configuring the build" configure
step "building vornix-publish and vornix-feed (minutes the first time)" \
  cmake --build build -j "$jobs" --target vornix-publish vornix-feed
cache=${VORNIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish}
echo "demo: LiveKit server ..."
t=$(date +%s)
LIVEKIT_SERVER_BIN=$(bash scripts/install-livekit.sh "$cache/livekit")
echo "demo: LiveKit server: $(( $(date +%s) - t )) s"
echo "demo: the listener page's LiveKit client ..."
t=$(date +%s)
page_lib=$(bash web/build.sh "$root/build")
echo "demo: the listener page's LiveKit client: $(( $(date +%s) - t )) s"
echo "demo: set-up done in $(( $(date +%s) - start )) s"
export LIVEKIT_SERVER_BIN
exec python3 scripts/demo.py --build "$root/build" --page-lib "$page_lib" "${demo_args[@]}"
