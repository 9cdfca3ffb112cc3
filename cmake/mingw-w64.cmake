# Cross-building the Windows console program (x86-64, posix threads) with Debian's mingw-w64.
# The cross-built libraries live in one prefix, given as VORNIX_WINDOWS_DEPS (environment or cache
# variable; scripts/install-windows-deps.sh prints it). Nothing from the host's /usr/include or
# /usr/lib may reach the compiler: Boost's and nlohmann's headers come through links in the prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VORNIX_WINDOWS_DEPS AND DEFINED ENV{VORNIX_WINDOWS_DEPS})
  set(VORNIX_WINDOWS_DEPS "$ENV{VORNIX_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORNIX_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(VORNIX_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VORNIX_WINDOWS_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${VORNIX_WINDOWS_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${VORNIX_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # protoc and other tools run on the host
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level. C++: <windows.h> without its min/max macros and rarely used parts, and the
# POSIX thread-safe time functions (localtime_r) that mingw-w64 provides on request. (C stays as
# the libraries expect it: usrsctp uses <windows.h>'s min and max.) One self-contained .exe (no
# libstdc++, libgcc or winpthread DLLs), stripped. The libraries' build key includes this file.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_POSIX_THREAD_SAFE_FUNCTIONS=200112L")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")

# The prefix holds static libraries only.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Protobuf_USE_STATIC_LIBS ON)
