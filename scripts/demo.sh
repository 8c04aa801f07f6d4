#!/usr/bin/env bash
# Builds Veldmark, runs it over the sample images and shows the report it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure_packages.sh
ensure_packages g++ cmake make libc-bin # libc-bin: iconv
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=OFF >/dev/null
cmake --build build-demo -j2 >/dev/null
out=$(./build-demo/veldmark samples/*.tif samples/*.jpg samples/*.png)
printf '%s\n' "$out"
# The summary names the report ($TMPDIR/veldmarkmetadata.txt, or /tmp when TMPDIR is unset).
report=$(sed -n 's/^.* written to //p' <<<"$out")
[[ -f $report ]] || { echo "demo: the summary names no report: $out" >&2; exit 1; }
echo
echo "--- $report (code page 1253, CR LF; shown in UTF-8) ---"
iconv -f CP1253 -t UTF-8 "$report" | tr -d '\r'
