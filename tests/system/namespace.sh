# Shared by tests/system/run.sh and scripts/soak.sh (sourced, not run):
#
#   system_setup <build dir>
#       checks for root and for network/PID namespaces, builds (or reuses) the LiveKit server
#       and the test listener, and exports LIVEKIT_SERVER_BIN, LK_LISTENER_BIN and VORNIX_BIN
#       (default <build dir>/vornix-publish); sets $root and $build.
#   in_test_namespace <time limit in s> <script> [args...]
#       runs `sh -c <script> <repository root> [args...]` in a network namespace that has only
#       `lo` (nothing can leave the machine; STUN/DNS attempts fail at once) and a PID namespace
#       of its own; returns its status (124 when the limit stopped it).

system_setup() {
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$1"
  build=$(cd "$1" && pwd)

  if [ "$(id -u)" != 0 ]; then
    echo "system tests: must run as root (they create a network namespace)" >&2
    exit 1
  fi
  if ! unshare --net --pid --fork true; then
    echo "system tests: cannot create network and PID namespaces (unshare); refusing to run on the host network" >&2
    exit 1
  fi

  local cache=${VORNIX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish}
  LIVEKIT_SERVER_BIN=$(bash "$root/scripts/install-livekit.sh" "$cache/livekit")
  LK_LISTENER_BIN=$(bash "$root/tools/listener/build.sh" "$build")
  VORNIX_BIN=${VORNIX_BIN:-$build/vornix-publish}
  export LIVEKIT_SERVER_BIN LK_LISTENER_BIN VORNIX_BIN
  export PYTHONDONTWRITEBYTECODE=1
}

in_test_namespace() {
  local limit=$1 script=$2
  shift 2
  local status=0
  # When the run ends, however it ends, the kernel kills every process still in the PID
  # namespace. `timeout` bounds the whole run.
  timeout --kill-after=30 "$limit" unshare --net --pid --fork --kill-child sh -c "
    ip link set lo up || exit 1
    cd \"\$0\" || exit 1
    $script" "$root" "$@" || status=$?
  return "$status"
}
