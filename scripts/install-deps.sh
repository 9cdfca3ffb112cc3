#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again:
# when everything is present it returns without touching apt.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make ca-certificates
  libboost-dev libssl-dev openssl libsrtp2-dev libusrsctp-dev
  libprotobuf-dev protobuf-compiler libopus-dev opus-tools nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 iptables curl python3 python3-pytest
  libogg-dev chromium dpkg-dev file tinyproxy
  redis-server nginx
)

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
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
