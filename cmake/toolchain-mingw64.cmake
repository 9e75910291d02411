# Cross-compiling for 64-bit Windows with Debian's mingw-w64 compilers. The -posix variants
# are the ones whose C++ library has std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WICKLITE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WICKLITE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WICKLITE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WICKLITE_MINGW_TRIPLE}-windres)

# Headers and libraries from the mingw-w64 tree and OpenSSL's cross build only; programs
# (the code generators of the build) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${WICKLITE_MINGW_TRIPLE})
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config describes the build machine's libraries unless told to look in the target's tree.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${WICKLITE_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Wine, through a runner that names the status of a program that
# fails.
find_program(WICKLITE_WINE wine)
if(WICKLITE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test-run.sh)
endif()
