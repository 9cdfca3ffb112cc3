# The third-party code that may end up in the shipped programs, and where its licence text is.
# THIRD_PARTY_NOTICES is written from this table and from the programs' link maps
# (cmake/write_notices.cmake): every static archive the linker took a member from, and every
# header-only library the CMake targets link, must match an entry here, or the build fails.
#
#   component(<name> SPDX <licence> LICENSE <file in licenses/>
#             [SOURCE <Debian source package>]      the name in a cached build's FETCHED record
#             [ARCHIVES <archive file names>...]    static libraries, matched by file name
#             [SHARED <soname prefixes>...]         the same library loaded at run time
#             [TARGETS <CMake targets>...]          header-only libraries, by imported target
#             [HEADER <header>]                     a header of it, for its version (dpkg)
#             [NOTE <text>])

component("OpenSSL" SPDX Apache-2.0 LICENSE openssl.txt SOURCE openssl
  ARCHIVES libssl.a libcrypto.a SHARED libssl.so libcrypto.so)
component("libsrtp2" SPDX BSD-3-Clause LICENSE libsrtp2.txt SOURCE libsrtp2
  ARCHIVES libsrtp2.a SHARED libsrtp2.so
  NOTE "built with OpenSSL's crypto")
component("usrsctp" SPDX "BSD-3-Clause AND BSD-2-Clause" LICENSE usrsctp.txt SOURCE libusrsctp
  ARCHIVES libusrsctp.a SHARED libusrsctp.so)
component("Protocol Buffers (protobuf-lite runtime)" SPDX BSD-3-Clause LICENSE protobuf.txt SOURCE protobuf
  ARCHIVES libprotobuf-lite.a libprotobuf.a SHARED libprotobuf-lite.so libprotobuf.so)
component("Boost (Asio, Beast and the other header-only parts used)" SPDX BSL-1.0 LICENSE boost.txt
  TARGETS Boost::headers Boost::boost HEADER boost/version.hpp)
component("JSON for Modern C++ (nlohmann/json)" SPDX MIT LICENSE nlohmann-json.txt
  TARGETS nlohmann_json::nlohmann_json HEADER nlohmann/json.hpp)
component("Opus" SPDX BSD-3-Clause LICENSE opus.txt SOURCE opus ARCHIVES libopus.a SHARED libopus.so)
component("Ogg" SPDX BSD-3-Clause LICENSE ogg.txt SOURCE libogg ARCHIVES libogg.a SHARED libogg.so)
component("GCC runtime libraries (libstdc++, libgcc)" SPDX "GPL-3.0-or-later WITH GCC-exception-3.1"
  LICENSE gcc-runtime.txt ARCHIVES libstdc++.a libsupc++.a libgcc.a libgcc_eh.a)
component("GNU C Library, static part (libc_nonshared)" SPDX "LGPL-2.1-or-later, with unlimited link permission"
  LICENSE glibc-nonshared.txt ARCHIVES libc_nonshared.a)
component("mingw-w64 runtime and import libraries" SPDX "ZPL-2.1 AND MIT AND BSD-3-Clause AND public domain (see the text)"
  LICENSE mingw-w64.txt
  ARCHIVES libmingw32.a libmingwex.a libmoldname.a libmsvcrt.a libwinpthread.a libpthread.a
           libkernel32.a libuser32.a libadvapi32.a libshell32.a libws2_32.a libmswsock.a
           libiphlpapi.a libcrypt32.a libbcrypt.a libole32.a libsecur32.a libntdll.a libgdi32.a
           librpcrt4.a libdbghelp.a libuserenv.a)
