#!/bin/sh
# Runs a Windows program under Wine with the environment the tests rely on; CTest uses it as
# the emulator for every cross-built test program. WINEPREFIX defaults to the build's prefix.
here=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:=$here/../../build-win/wineprefix}"
export WINEPREFIX
export WINEDEBUG=-all
# Any other locale garbles arguments outside ASCII on their way into the program.
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
exec wine "$@"
