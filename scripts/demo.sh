#!/usr/bin/env bash
# Builds Veldmark in build-demo/, runs it over the sample images and shows the report it wrote.
# The program writes its report to $TMPDIR, or /tmp when TMPDIR is unset. Here it gets a folder
# of its own, build-demo/report/: a report left in /tmp by one user (root above all) would
# stand in the way of every other user's run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure_packages.sh

echo "== checking for the compiler, CMake, make and iconv (installing what is missing)"
ensure_packages g++ cmake make libc-bin # libc-bin: iconv

echo "== building Veldmark in build-demo/ (about 30 s)"
mkdir -p build-demo
log=build-demo/build.log
{
  cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=OFF &&
    cmake --build build-demo -j2
} >"$log" 2>&1 || {
  tail -n 30 "$log" >&2
  echo "demo: the build failed; its log is $log" >&2
  exit 1
}

export TMPDIR=$PWD/build-demo/report
mkdir -p "$TMPDIR"
rm -f "$TMPDIR/veldmarkmetadata.txt"
echo "== running ./build-demo/veldmark on samples/ (report folder: TMPDIR=build-demo/report)"
echo
out=$(./build-demo/veldmark samples/*.tif samples/*.jpg samples/*.png)
printf '%s\n' "$out"
# The summary names the report; it must be the one just written in the demo's folder.
report=$(sed -n 's/^.* written to //p' <<<"$out")
[[ $report == "$TMPDIR/veldmarkmetadata.txt" && -f $report ]] ||
  { echo "demo: no report in $TMPDIR; the program said: $out" >&2; exit 1; }
echo
echo "--- ${report#"$PWD/"} (code page 1253, CR LF; shown in UTF-8) ---"
iconv -f CP1253 -t UTF-8 "$report" | tr -d '\r'
echo "---"
echo
echo "The program is build-demo/veldmark. Run it on your own files, for example:"
echo "  ./build-demo/veldmark -b ~/maps/*.tif"
echo "It writes veldmarkmetadata.txt to \$TMPDIR, or to /tmp when TMPDIR is unset."
