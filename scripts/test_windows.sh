#!/usr/bin/env bash
# Cross-builds veldmark.exe and the unit tests with MinGW-w64 and runs them under Wine: the
# unit tests through CTest, the end-to-end runs, the dialog under Xvfb and the PE check.
# Everything lives in build-win/, the Wine prefix included. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-win

source scripts/ensure_packages.sh
source scripts/xvfb.sh
# python3 and pefile for the PE check and the Python tests, xdotool for the dialog test.
# gcc builds the in-flight variants' slow-storage library for this machine.
ensure_packages cmake make googletest unicode-data g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 \
  xvfb xdotool python3 python3-pefile gcc libc6-dev

werror=OFF
[ "${CI:-}" = true ] && werror=ON
toolchain=$root/cmake/mingw-w64.cmake

echo "== GoogleTest for Windows"
gtest=$build/gtest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$build/gtest-build" -j2 >/dev/null
  cmake --install "$build/gtest-build" >/dev/null
fi

echo "== cross-build"
cmake -S . -B "$build/out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DGTest_DIR="$gtest/lib/cmake/GTest" -DVELDMARK_TESTS=ON -DVELDMARK_WERROR=$werror >/dev/null
cmake --build "$build/out" -j2

echo "== Wine"
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
xvfb_pid=
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# The X server comes first: Wine remembers a session that started without a display, and
# later dialogs fail in it.
# Every Windows program of the run, and the dialog test's xdotool, use this server.
start_xvfb "$build" -screen 0 1280x1024x24

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi
# One server for the whole run, so that each program starts warm. The first program starts
# Wine's background services, which keep the standard handles they inherit: give them none
# that a test reads, or its reader waits for them to end.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1

echo "== tests under Wine"
cd "$build/out"
# A test without a time limit of its own gets 10 minutes: a run that hangs under Wine fails.
ctest --output-on-failure --no-tests=error -j2 --timeout 600
