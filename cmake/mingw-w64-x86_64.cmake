# SPDX-License-Identifier: Apache-2.0
# Cross-build for 64-bit Windows with Debian's MinGW-w64: the -posix
# compilers (the win32-threads ones have no std::mutex), every runtime
# library linked in statically, so the .exe needs no DLL of ours.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRIXMOND_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRIXMOND_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRIXMOND_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRIXMOND_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${BRIXMOND_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${BRIXMOND_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers only from the MinGW tree; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${BRIXMOND_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/${BRIXMOND_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
