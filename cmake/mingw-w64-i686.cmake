# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
#
# The win32 thread model is chosen explicitly: its runtime needs no pthread DLL, so the
# module imports nothing beyond the system's DLLs and the C runtime.  Libraries are
# searched only in the prefix of the static zlib and libpng that
# scripts/build-windows-deps installs, so that nothing of the build machine's own (nor a
# zlib of the toolchain's own root) is picked up by mistake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KVTPNG32_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KVTPNG32_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${KVTPNG32_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${KVTPNG32_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KVTPNG32_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KVTPNG32_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${KVTPNG32_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${KVTPNG32_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

# Where scripts/build-windows-deps installs zlib and libpng; the same default as the
# script's.
if(NOT KVTPNG32_WINDOWS_DEPS)
  if(DEFINED ENV{KVTPNG32_CACHE} AND NOT "$ENV{KVTPNG32_CACHE}" STREQUAL "")
    set(KVTPNG32_WINDOWS_DEPS "$ENV{KVTPNG32_CACHE}/${KVTPNG32_MINGW_TRIPLE}/prefix")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(KVTPNG32_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/kvtpng32/${KVTPNG32_MINGW_TRIPLE}/prefix")
  else()
    set(KVTPNG32_WINDOWS_DEPS "$ENV{HOME}/.cache/kvtpng32/${KVTPNG32_MINGW_TRIPLE}/prefix")
  endif()
endif()
set(KVTPNG32_WINDOWS_DEPS "${KVTPNG32_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the static zlib and libpng for Windows (scripts/build-windows-deps)")

set(CMAKE_FIND_ROOT_PATH ${KVTPNG32_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static zlib: the DLL is to carry its dependencies inside.
set(ZLIB_USE_STATIC_LIBS ON)
