# Cross-compiling toolchain for veldmark.exe: MinGW-w64 for x86-64 Windows, posix threading
# model, from the Debian packages g++-mingw-w64-x86-64-posix and mingw-w64-tools.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELDMARK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELDMARK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELDMARK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELDMARK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELDMARK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked up both in the sysroot and where the build put its own (GoogleTest).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test programs run under Wine, through a wrapper that sets up Wine's environment.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_run.sh
  --test-program)
