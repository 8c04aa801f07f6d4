#!/usr/bin/env bash
# Measures what the native test suite reaches: builds the program and its tests with gcc's
# coverage instrumentation (Debug, -O0) in build-coverage/, runs the whole suite there (unit,
# end-to-end, fault and dialog tests, and the fuzz corpus replays), and prints line and branch
# coverage per file of app/, readers/ and the POSIX platform files, with totals. Leaves the
# full report in build-coverage/coverage/ (coverage.txt, coverage.html).
#
# Usage: scripts/coverage.sh
# Exit status: 0 when it measured, whatever the figures; 1 when it could not (a failed build,
# a failed test, no data). There is no coverage goal.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-coverage
out=$build/coverage

source scripts/ensure_packages.sh
# What the suite uses (as in scripts/test.sh), and gcovr to read gcc's counts.
ensure_packages g++ cmake make libgtest-dev unicode-data xvfb xdotool zenity time mandoc gcovr

echo "== coverage build in $build"
# Files in flight update the same counters from several threads: without atomic updates some
# are lost, and gcov then finds branches taken a negative number of times.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ -DVELDMARK_TESTS=ON \
  -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic -O0" -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j2
# Counts from an earlier run would add to these.
find "$build" -name '*.gcda' -delete

echo "== test suite"
# Two tests make the instrumented program's own counts files fail to be written, with a
# message on standard error that the test does not expect: the file size limit test caps the
# program's files at 4 KiB, and the other-user test runs the program as a user who may not
# write in this build folder. Both run in every other build.
echo "skipped under coverage: E2eTest.FileSizeLimit (its limit also stops the counts files)"
echo "skipped under coverage: ReportFolderTest.AnotherUsersReportIsNamedWithTheCure (its user may not write the counts files)"
(cd "$build" && ctest --output-on-failure --no-tests=error -j2 \
  -E '^(E2eTest\.FileSizeLimit|ReportFolderTest\.AnotherUsersReportIsNamedWithTheCure)(\.jobs16)?$')
[[ -n $(find "$build" -name '*.gcda' -print -quit) ]] ||
  { echo "coverage.sh: the suite ran but wrote no coverage counts" >&2; exit 1; }

echo "== coverage"
mkdir -p "$out"
# Only the program's own code. Branches the compiler proved unreachable are left out. Every
# call that may throw also gets a branch for the exception leaving it (gcov's "throw"
# branches): they are counted in app/batch.cpp, where exceptions are part of the design (a
# read that runs out of memory, a thread the system refuses, an emit that throws while
# workers run and must stop them), and left out elsewhere, where they are the compiler's own
# unwinding edges of calls into the C++ library that no caller catches (a failed allocation in
# a std::string ends the process wherever it happens).
filters=(--root "$root" --filter 'app/' --filter 'readers/' --filter 'platform/[a-z_]*_posix\.cpp'
  --exclude-unreachable-branches --exclude-directories '.*/CMakeFiles/[0-9.]+/.*')
gcovr "${filters[@]}" --object-directory "$build" --txt "$out/coverage.txt" \
  --html-details "$out/coverage.html" --json "$out/coverage.json" "$build" >/dev/null
python3 - "$out/coverage.json" <<'EOF'
import json, sys
throw_counted = {"app/batch.cpp"}
files = json.load(open(sys.argv[1]))["files"]
if not files or not any(l["count"] > 0 for f in files for l in f["lines"]):
    sys.exit("coverage.sh: no line of the program was counted")
rows, totals = [], [0, 0, 0, 0]
for f in sorted(files, key=lambda f: f["file"]):
    lines = [l for l in f["lines"] if not l.get("gcovr/noncode")]
    hit = sum(1 for l in lines if l["count"] > 0)
    keep = lambda b: not b.get("throw") or f["file"] in throw_counted
    branches = [b for l in lines for b in l["branches"] if keep(b)]
    taken = sum(1 for b in branches if b["count"] > 0)
    counts = (hit, len(lines), taken, len(branches))
    totals = [a + b for a, b in zip(totals, counts)]
    missed = [str(l["line_number"]) for l in lines if l["count"] == 0]
    throws = [str(l["line_number"]) for l in lines
              if any(b.get("throw") and b["count"] == 0 for b in l["branches"])]
    rows.append((f["file"], counts, missed, throws if f["file"] in throw_counted else []))

def pct(a, b):
    return "%5.1f %%" % (100.0 * a / b) if b else "    -  "

def row(name, hit, n, taken, nb):
    print("%-28s %7d / %5d %s %7d / %5d %s" % (name, hit, n, pct(hit, n), taken, nb,
                                               pct(taken, nb)))

print("%-28s %15s %9s %15s %9s" % ("file", "lines", "", "branches", ""))
for name, counts, _, _ in rows:
    row(name, *counts)
row("TOTAL", *totals)
print("(exception branches counted only in %s)" % ", ".join(sorted(throw_counted)))
print()
print("exception branches not taken, by line:")
for name, _, _, throws in rows:
    if throws:
        print("  %s: %s" % (name, ", ".join(throws)))
print()
print("lines not reached:")
for name, _, missed, _ in rows:
    if missed:
        print("  %s: %s" % (name, ", ".join(missed)))
EOF
echo "full report: $out/coverage.html, $out/coverage.txt"
