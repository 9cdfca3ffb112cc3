#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Safe to run again: when
# everything is present it returns without touching apt.
#   scripts/install-deps.sh [build | all]
# "build": only what the builds need (compilers, libraries, clang for the sanitizers and fuzzers),
# so that they can start while the rest installs (scripts/test.sh); no word: the builds', the
# tests' and the demo's; "all": those and the Windows build's (mingw-w64, Wine; the Windows
# libraries' sources come through apt-get source, scripts/install-windows-deps.sh).
set -euo pipefail
part=${1:-}
case $part in
  "" | build | all) ;;
  *) echo "usage: $0 [build | all]" >&2; exit 2 ;;
esac

packages=(
  g++ cmake ninja-build pkg-config make ca-certificates dpkg-dev python3 curl
  libboost-dev libssl-dev openssl libsrtp2-dev libusrsctp-dev
  libprotobuf-dev protobuf-compiler libopus-dev libogg-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
)
if [ "$part" != build ]; then
  packages+=(iproute2 iptables python3-pytest opus-tools chromium file tinyproxy redis-server nginx)
fi
if [ "$part" = all ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine googletest perl)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The listener page's library comes through npm. The machines' Node.js may be a build that
# bundles npm; Debian's own npm is asked for only when there is no npm at all.
if ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Should another install hold dpkg's lock, wait for it rather than fail.
$SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
