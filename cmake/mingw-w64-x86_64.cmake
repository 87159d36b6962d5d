# Cross-building for Windows x86-64 with Debian's MinGW-w64 (posix threads, so std::thread works).
#
# ZC_WIN_PREFIX names the folder holding Qt and the other libraries built for Windows
# (scripts/setup windows makes it and prints it); it is read from the cache or the environment.
# Programs that a build step or a test runs go through Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zc_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zc_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zc_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_zc_triple}-windres)

if(NOT ZC_WIN_PREFIX AND DEFINED ENV{ZC_WIN_PREFIX})
  set(ZC_WIN_PREFIX $ENV{ZC_WIN_PREFIX})
endif()
set(ZC_WIN_PREFIX "${ZC_WIN_PREFIX}" CACHE PATH "Qt and the libraries built for Windows")
# try_compile projects see the toolchain file again, without the cache: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZC_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_zc_triple} ${ZC_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${ZC_WIN_PREFIX})
# Headers and libraries come from the Windows folders only; programs (moc, rcc, Python) from
# the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${ZC_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
