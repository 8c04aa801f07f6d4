#!/bin/sh
# Runs a Windows program under Wine with the environment the tests rely on; CTest uses it as
# the emulator for every cross-built test program. WINEPREFIX defaults to the build's prefix.
#
# With --test-program first (as CTest passes it), a run that Wine ends with a failing status
# within a tenth of a second, before the program has written a single byte, is started once
# more, saying so. Wine now and then gives up in its loader like that, in a few hundredths of a
# second, where the program itself needs a tenth of a second to start; a test program always
# writes its header first, so one that fails that soon without a byte never ran. A run that
# took longer, or wrote anything, stands as it is; so does the second run.
# veldmark.exe itself is run without the flag: tests/windows/winetest.py judges its runs, by
# the banner that it writes before anything else.
here=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:=$here/../../build-win/wineprefix}"
export WINEPREFIX
export WINEDEBUG=-all
# Any other locale garbles arguments outside ASCII on their way into the program.
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ "${1:-}" != --test-program ]; then
  exec wine "$@"
fi
shift
out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
start=$(date +%s%N)
wine "$@" >"$out" 2>"$err"
status=$?
took_ms=$((($(date +%s%N) - start) / 1000000))
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ] && [ "$took_ms" -lt 100 ]; then
  echo "wine_run.sh: Wine ended with status $status after $took_ms ms, before $1 wrote anything; starting it again" >&2
  wine "$@" >"$out" 2>"$err"
  status=$?
fi
cat "$out"
cat "$err" >&2
exit "$status"
