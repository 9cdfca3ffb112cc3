#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links (OpenSSL's libcrypto and libssl, libsrtp2 with
# its OpenSSL backend, usrsctp, protobuf's lite runtime, GoogleTest) from Debian's own sources with mingw-w64 (x86-64, posix threads),
# static only, into a prefix cached outside the clone:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish/windows-deps/<key>/prefix
# The key is made of the host's versions of the same libraries (the host protoc generates the code,
# so protobuf must match it), the cross compiler's version, the toolchain file's hash and this
# recipe's revision: a second run with the same key does nothing. Each library is built once and
# marked done, so an interrupted run picks up where it stopped. The last line printed on stdout is
# the prefix.
#
# Sources come through `apt-get source` (scripts/debian-source.sh: deb-src entries derived at run
# time from the machine's own Debian entries); GoogleTest's come from Debian's googletest package
# (/usr/src/googletest).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VORNIX_JOBS:-2}
recipe=3  # raise when the build steps below or scripts/patches change

log() { echo "windows-deps: $*" >&2; }

# Debian packages: the cross compiler, Wine to run the results, dpkg-dev for apt-get source, the
# host's own builds of the libraries (their versions make the key; protoc generates the code).
bash scripts/install-deps.sh all

source_version() { dpkg-query -W -f='${source:Version}' "$1"; }
openssl_v=$(source_version libssl-dev)
srtp_v=$(source_version libsrtp2-dev)
sctp_v=$(source_version libusrsctp-dev)
protobuf_v=$(source_version libprotobuf-dev)
gtest_v=$(dpkg-query -W -f='${Version}' googletest)
cc_v=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
toolchain_v=$(sha256sum cmake/mingw-w64.cmake | cut -c1-12)  # its flags reach every library
versions="openssl=$openssl_v libsrtp2=$srtp_v usrsctp=$sctp_v protobuf=$protobuf_v googletest=$gtest_v mingw=$cc_v toolchain=$toolchain_v recipe=$recipe"
key=$(printf '%s' "$versions" | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish/windows-deps
base=$cache/$key
prefix=$base/prefix
src=$base/src
build=$base/build
timings=$base/timings

if [ -f "$prefix/.complete" ]; then
  log "cached ($versions)"
  echo "$prefix"
  exit 0
fi
log "building into $base ($versions)"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$src" "$build"
printf '%s\n' "$versions" > "$base/VERSIONS"

# Runs a step once, its output into logs/<step>.log (shown when it fails); its time goes to the
# timings file and to stderr.
step() {
  local name=$1; shift
  [ -f "$base/.done-$name" ] && return 0
  local start=$SECONDS
  log "== $name"
  mkdir -p "$base/logs"
  if ! ("$@") > "$base/logs/$name.log" 2>&1; then
    tail -n 40 "$base/logs/$name.log" >&2
    log "$name failed (whole log: $base/logs/$name.log)"
    exit 1
  fi
  local took=$((SECONDS - start))
  echo "$name ${took}s" >> "$timings"
  log "$name took ${took}s"
  touch "$base/.done-$name"
}

# Debian's source packages (deb-src entries derived from this machine's own apt sources).
. scripts/debian-source.sh
fetch_sources() {
  debian_source_lists
  fetch_debian_source openssl "$openssl_v" "$src/openssl" "$base/FETCHED"
  fetch_debian_source libsrtp2 "$srtp_v" "$src/libsrtp2" "$base/FETCHED"
  fetch_debian_source libusrsctp "$sctp_v" "$src/libusrsctp" "$base/FETCHED"
  fetch_debian_source protobuf "$protobuf_v" "$src/protobuf" "$base/FETCHED"
}

toolchain=$root/cmake/mingw-w64.cmake
cmake_lib() {  # name source-dir [cmake options...]
  local name=$1 dir=$2; shift 2
  cmake -S "$dir" -B "$build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVORNIX_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$build/$name" -j "$jobs"
  cmake --install "$build/$name"
}

# The libraries only, without what neither the program nor libsrtp2 calls: OpenSSL 3.0 knows
# no-tests but neither no-docs nor no-apps (build_libs leaves the apps out, install_dev the docs);
# the engines, the legacy provider, compression, CMS, time stamps, OCSP, certificate transparency,
# SRP and the ciphers and digests no TLS 1.2/1.3 or DTLS 1.2 suite of ours uses are left out too.
openssl_options=(no-shared no-tests no-engine no-legacy no-comp no-cms no-ts no-ocsp no-ct no-srp
                 no-gost no-idea no-mdc2 no-md2 no-rc2 no-rc4 no-rc5 no-whirlpool no-seed no-bf
                 no-cast no-camellia no-aria no-sm2 no-sm3 no-sm4 no-siphash)
build_openssl() {
  rm -rf "$build/openssl"
  cp -a "$src/openssl" "$build/openssl"
  (cd "$build/openssl" &&
   ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix CXX=g++-posix \
     "${openssl_options[@]}" --prefix="$prefix" --libdir=lib
   make -j "$jobs" build_libs
   make install_dev)
  rm -rf "$build/openssl"
}

build_usrsctp() {
  cmake_lib usrsctp "$src/libusrsctp" -Dsctp_build_programs=OFF -Dsctp_build_shared_lib=OFF \
    -Dsctp_werror=OFF -Dsctp_debug=OFF
  cat > "$prefix/lib/pkgconfig/usrsctp.pc" <<PC
prefix=$prefix
Name: usrsctp
Description: SCTP userland stack (static, Windows)
Version: ${sctp_v%-*}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lusrsctp -lws2_32 -liphlpapi
PC
}

build_srtp() {
  # The patches scripts/install-srtp.sh applies for Linux, on a copy (the fetched source stays as it came).
  rm -rf "$build/libsrtp2-src"
  cp -a "$src/libsrtp2" "$build/libsrtp2-src"
  local patch_file
  for patch_file in "$root"/scripts/patches/libsrtp2-*.patch; do
    patch -d "$build/libsrtp2-src" -p1 -s -f < "$patch_file"
  done
  cmake_lib libsrtp2 "$build/libsrtp2-src" -DENABLE_OPENSSL=ON -DBUILD_WITH_WARNINGS=OFF -DTEST_APPS=OFF \
    -DOPENSSL_INCLUDE_DIR="$prefix/include" -DLIB_EAY="$prefix/lib/libcrypto.a" \
    -DSSL_EAY="$prefix/lib/libssl.a" -DOPENSSL_USE_STATIC_LIBS=TRUE
  cat > "$prefix/lib/pkgconfig/libsrtp2.pc" <<PC
prefix=$prefix
Name: libsrtp2
Description: SRTP with the OpenSSL crypto backend (static, Windows)
Version: ${srtp_v%-*}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lsrtp2 -lcrypto -lws2_32 -lcrypt32 -luser32 -ladvapi32
PC
}

# The lite runtime only (proto/ generates LITE_RUNTIME code; the host's protoc generates it):
# the library and the headers, without the full runtime's library (scripts/build-windows.sh names
# the lite one to CMake's FindProtobuf as its Protobuf_LIBRARY).
build_protobuf() {
  cmake -S "$src/protobuf" -B "$build/protobuf" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVORNIX_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF
  cmake --build "$build/protobuf" -j "$jobs" --target libprotobuf-lite
  cmake --install "$build/protobuf" --component libprotobuf-lite
  cmake --install "$build/protobuf" --component protobuf-headers
  [ -f "$prefix/lib/libprotobuf-lite.a" ] && [ -f "$prefix/include/google/protobuf/message_lite.h" ]
}

build_googletest() {
  cmake_lib googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON
}

# Header-only libraries the program uses, linked in from the host (their own folders only).
link_headers() {
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  # nlohmann's CMake package locates its headers relative to itself: a copy finds them in the prefix.
  mkdir -p "$prefix/share/cmake"
  rm -rf "$prefix/share/cmake/nlohmann_json"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
}

step sources fetch_sources
step openssl build_openssl
step usrsctp build_usrsctp
step libsrtp2 build_srtp
step protobuf build_protobuf
step googletest build_googletest
step headers link_headers
rm -rf "$build"
touch "$prefix/.complete"
log "sources: $(tr '\n' ',' < "$base/FETCHED" | sed 's/,$//; s/,/, /g')"
log "done; timings:"
sed 's/^/  /' "$timings" >&2
echo "$prefix"
