#!/usr/bin/env bash
# The Windows console program, cross-built with mingw-w64 into one static .exe, and its package:
#   scripts/build-windows.sh            -> build-windows/vornix-publish.exe, THIRD_PARTY_NOTICES
#                                          beside it, build-windows/vornix-publish-<version>-windows-x64.zip
#   scripts/build-windows.sh --tests    -> also the unit tests (run: ctest --test-dir build-windows)
# The libraries come from scripts/install-windows-deps.sh (cached outside the clone); of protobuf
# only the lite runtime, which FindProtobuf is given as the library it looks for. Warnings are
# errors, as in the Linux build; -O2 as in the Linux build (g++ 12's -O3 gives false -Wrestrict
# warnings on std::string). At the end it lists the DLLs the .exe imports: Windows' own only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${VORNIX_JOBS:-2}
tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON

prefix=$(bash scripts/install-windows-deps.sh | tail -n 1)

cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DVORNIX_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DVORNIX_WERROR=ON -DVORNIX_TESTS="$tests" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DBoost_NO_BOOST_CMAKE=ON -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" \
  -DProtobuf_LIBRARY="$prefix/lib/libprotobuf-lite.a" >/dev/null
if [ "$tests" = ON ]; then
  cmake --build build-windows -j "$jobs"
else
  cmake --build build-windows -j "$jobs" --target vornix-publish notices
fi

exe=build-windows/vornix-publish.exe
# For the system tests (VORNIX_BIN) and anyone on Linux: the .exe under Wine.
cat > build-windows/vornix-publish-wine <<WRAPPER
#!/bin/sh
exec "$root/scripts/wine-run.sh" "$root/$exe" "\$@"
WRAPPER
chmod +x build-windows/vornix-publish-wine
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -u | tr '\n' ' ')
echo "$exe: $(stat -c %s "$exe") bytes; imports: $dlls"
# Only DLLs every Windows has; anything else would have to ship beside the .exe.
for dll in $dlls; do
  case "${dll,,}" in
    kernel32.dll|user32.dll|advapi32.dll|ws2_32.dll|iphlpapi.dll|crypt32.dll|msvcrt.dll|bcrypt.dll|\
    shell32.dll|ole32.dll|secur32.dll|mswsock.dll|ntdll.dll|gdi32.dll|rpcrt4.dll|dbghelp.dll|userenv.dll|\
    api-ms-win-*) ;;
    *) echo "$exe imports $dll, which Windows does not ship" >&2; exit 1 ;;
  esac
done

# The package: the .exe, README, LICENSE, THIRD_PARTY_NOTICES and the example parents in a zip.
rm -f build-windows/vornix-publish-*-windows-x64.zip
(cd build-windows && cpack -G ZIP >/dev/null)
zip=$(ls build-windows/vornix-publish-*-windows-x64.zip)
echo "$zip: $(stat -c %s "$zip") bytes"
