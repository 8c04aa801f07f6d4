#!/usr/bin/env bash
# Builds and runs the whole test suite: the native build and its tests, then the Windows
# build under Wine, the sanitizer and fuzzing runs, and the package checks.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure_packages.sh
# xvfb, xdotool and zenity for the dialog test, time for the fault tests' memory limits.
ensure_packages g++ cmake make libgtest-dev xvfb xdotool zenity time mandoc

werror=OFF
[ "${CI:-}" = true ] && werror=ON

echo "== native build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=ON -DVELDMARK_WERROR=$werror >/dev/null
cmake --build build -j2
(cd build && ctest --output-on-failure --no-tests=error -j2)

for extra in scripts/test_windows.sh scripts/test_hardening.sh scripts/test_packages.sh; do
  echo "== $extra"
  bash "$extra"
done
echo "== all tests passed"
