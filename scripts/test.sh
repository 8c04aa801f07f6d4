#!/usr/bin/env bash
# Builds and runs the whole test suite: the native build and its tests, then the Windows
# build under Wine, the sanitizer and fuzzing runs, and the package checks.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure_packages.sh
# xvfb, xdotool and zenity for the dialog test, time for the fault tests' memory limits,
# mandoc for the man-page lint, devscripts for hardening-check (the hardening test), gcovr
# for the coverage stage, unicode-data (and iconv, in libc-bin) for the tables the unit tests
# hold the program's own to.
ensure_packages g++ cmake make libgtest-dev unicode-data xvfb xdotool zenity time mandoc devscripts gcovr

werror=OFF
[ "${CI:-}" = true ] && werror=ON

echo "== native build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=ON -DVELDMARK_WERROR=$werror >/dev/null
cmake --build build -j2
(cd build && ctest --output-on-failure --no-tests=error -j2)
# What the in-flight variants saw (each fails by itself when no file went in flight).
echo "== files in flight in the .jobs16 variants"
grep -h "in flight" build/Testing/Temporary/LastTest.log || true

# What the native suite reaches, per file; fails only when it could not measure. The build and
# the suite's own output stay in the log unless they fail.
echo "== scripts/coverage.sh"
mkdir -p build-coverage
bash scripts/coverage.sh >build-coverage/coverage.log 2>&1 ||
  { tail -n 60 build-coverage/coverage.log >&2; echo "coverage could not be measured" >&2; exit 1; }
sed -n '/^== coverage$/,$p' build-coverage/coverage.log

for extra in scripts/test_windows.sh scripts/test_hardening.sh scripts/test_packages.sh; do
  echo "== $extra"
  bash "$extra"
done
echo "== all tests passed"
