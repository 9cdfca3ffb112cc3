#!/usr/bin/env bash
# Builds libsrtp2 from Debian's source with its OpenSSL crypto backend, as a static library, and
# prints the prefix to give CMake as VORNIX_SRTP_PREFIX. The source gets scripts/patches/*.patch
# (libsrtp2-gcm-iv-length-once.patch: no per-packet IV-length call into OpenSSL). Debian's own libsrtp2 uses NSS for its
# crypto: a second crypto library (six shared objects, about 3 MB of memory) beside the OpenSSL the
# program links anyway. Cached under ${XDG_CACHE_HOME:-~/.cache}/vornix-publish/srtp, keyed by the
# versions of the source and of OpenSSL, so a second run costs nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/debian-source.sh"
log() { echo "install-srtp: $*" >&2; }

for p in dpkg-dev libsrtp2-dev libssl-dev cmake ninja-build; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    log "installing $p"
    export DEBIAN_FRONTEND=noninteractive
    $DEBIAN_SOURCE_SUDO apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done

srtp_v=$(dpkg-query -W -f='${source:Version}' libsrtp2-dev)
ssl_v=$(dpkg-query -W -f='${Version}' libssl-dev)
recipe=2  # bump when the build below or a patch changes
key=$(printf 'libsrtp2=%s openssl=%s recipe=%s' "$srtp_v" "$ssl_v" "$recipe" | sha256sum | cut -c1-16)
base=${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish/srtp/$key
prefix=$base/prefix
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

start=$SECONDS
rm -rf "$base/build" "$prefix"
mkdir -p "$base"
if [ ! -d "$base/src" ]; then
  debian_source_lists
  fetch_debian_source libsrtp2 "$srtp_v" "$base/src" "$base/FETCHED"
fi
for patch_file in "$root"/scripts/patches/libsrtp2-*.patch; do
  # A kept source from a run that failed later may have it already.
  if ! patch -d "$base/src" -p1 -R --dry-run -s -f < "$patch_file" >/dev/null 2>&1; then
    patch -d "$base/src" -p1 -s -f < "$patch_file" >&2 || { log "$(basename "$patch_file") does not apply"; exit 1; }
  fi
done
{
  cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DENABLE_OPENSSL=ON \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DTEST_APPS=OFF \
    -DBUILD_WITH_WARNINGS=OFF -DCMAKE_INSTALL_PREFIX="$prefix"
  cmake --build "$base/build"
  cmake --install "$base/build"
} > "$base/build.log" 2>&1 || { tail -n 30 "$base/build.log" >&2; log "build failed ($base/build.log)"; exit 1; }
rm -rf "$base/build"
touch "$prefix/.complete"
log "libsrtp2 $srtp_v with OpenSSL built in $((SECONDS - start)) s"
echo "$prefix"
