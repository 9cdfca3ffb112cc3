#!/usr/bin/env bash
# libsrtp2's crypto back ends side by side, for SRTP protect per packet (bench/srtp_backend_bench.cpp):
#   openssl                   as scripts/install-srtp.sh builds it: Debian's libsrtp2 source with
#                             OpenSSL 3 and scripts/patches (the GCM IV length set once per key);
#   openssl-ivlen-per-packet  the same source as Debian ships it, which sets the IV length before
#                             every packet (EVP_CTRL_GCM_SET_IVLEN: a parameter round trip through
#                             OpenSSL 3's provider layer each time);
#   nss                       Debian's own libsrtp2 package (NSS);
#   mbedtls                   the same source with mbed TLS (Debian's libmbedtls-dev; AES-NI, PCLMUL).
#   bench/srtp-backends.sh [rounds] [benchmark filter]   (defaults: 3, every benchmark)
# Builds go to ${VORNIX_BUILD_DIR:-build}/srtp-backends (kept: a second run builds nothing). Each
# round runs every back end once, in a rotating order, and prints the load average beside it (the
# cold figures move with what else runs); the raw output is appended to results-*.txt there.
# Figures only: the status is 1 only when a build fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
filter=${2:-.}
out=${VORNIX_BUILD_DIR:-$root/build}/srtp-backends
mkdir -p "$out"
log() { echo "srtp-backends: $*" >&2; }

for p in libmbedtls-dev libnss3-dev libbenchmark-dev libsrtp2-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    log "installing $p"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done

# The source install-srtp.sh unpacked next to its prefix.
openssl_prefix=$(bash "$root/scripts/install-srtp.sh")
src=$(dirname "$openssl_prefix")/src

build_srtp() {  # name, cmake options...
  local name=$1
  shift
  [ -f "$out/$name/prefix/.complete" ] && return 0
  rm -rf "$out/$name" "$out/$name-src"
  cp -a "$src" "$out/$name-src"
  if [ "$name" = openssl-ivlen-per-packet ]; then
    # Debian's source as it comes: without the patch install-srtp.sh applies.
    patch -d "$out/$name-src" -p1 -R -s -f < "$root/scripts/patches/libsrtp2-gcm-iv-length-once.patch"
  fi
  {
    cmake -S "$out/$name-src" -B "$out/$name/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DTEST_APPS=OFF \
      -DBUILD_WITH_WARNINGS=OFF -DCMAKE_INSTALL_PREFIX="$out/$name/prefix" "$@"
    cmake --build "$out/$name/build" -j2
    cmake --install "$out/$name/build"
  } > "$out/$name.build.log" 2>&1 || { tail -n 30 "$out/$name.build.log" >&2; log "$name: build failed"; exit 1; }
  rm -rf "$out/$name-src" "$out/$name/build"
  touch "$out/$name/prefix/.complete"
}

build_srtp openssl-ivlen-per-packet -DENABLE_OPENSSL=ON
build_srtp mbedtls -DENABLE_MBEDTLS=ON

compile() {  # name, include option (empty: the system's), libraries...
  local name=$1 include=$2
  shift 2
  g++ -std=c++20 -O2 -g -Wall -Wextra -Werror $include -I "$root/bench" \
    -o "$out/bench-$name" "$root/bench/srtp_backend_bench.cpp" "$@" -lbenchmark -lpthread
}
compile openssl "-isystem $openssl_prefix/include" "$openssl_prefix/lib/libsrtp2.a" -lcrypto
compile openssl-ivlen-per-packet "-isystem $out/openssl-ivlen-per-packet/prefix/include" \
  "$out/openssl-ivlen-per-packet/prefix/lib/libsrtp2.a" -lcrypto
compile nss "" -lsrtp2
compile mbedtls "-isystem $out/mbedtls/prefix/include" "$out/mbedtls/prefix/lib/libsrtp2.a" -lmbedcrypto

names=(openssl openssl-ivlen-per-packet nss mbedtls)
for ((r = 0; r < rounds; r++)); do
  for ((i = 0; i < ${#names[@]}; i++)); do
    name=${names[$(((i + r) % ${#names[@]}))]}
    echo "== round $((r + 1)) $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
    "$out/bench-$name" --benchmark_filter="$filter" --benchmark_counters_tabular=true 2>&1 |
      tee -a "$out/results-$name.txt" | grep '^BM_'
  done
done
