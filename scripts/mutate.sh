#!/usr/bin/env bash
# Mutation run over readers/ and app/: small faults (a swapped comparison, && for ||, + for -,
# a dropped "+ 1", a changed constant, a deleted call or assignment, a flipped returned
# boolean) made one at a time in a private copy of the sources, each rebuilt and put to the
# native suite. Prints per file the faults killed, survived, timed out and that did not
# build, then every survivor. Not part of CI: it takes 20 to 30 minutes on 2 cores.
#
# Usage: bash scripts/mutate.sh [--seed N] [--count N] [--only PATH-PART] [--list]
#   --seed   the sample's seed (default 1): the same seed on the same sources, the same faults
#   --count  about how many faults, spread over the files by size (default 120)
#   --only   only files whose path contains this (say, --only tiff_reader)
#   --list   print the sample and stop
# MUTATE_BUILD: the work folder (default build-mutate); the table is also in its mutants.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ensure_packages.sh
ensure_packages g++ cmake make libgtest-dev unicode-data python3 xvfb xdotool zenity time
build=${MUTATE_BUILD:-$PWD/build-mutate}
mkdir -p "$build"
# Left out: checks of the documents and the binary's hardening flags, which no fault in the
# code changes; the dialog test, which needs a display of its own per run; and the fault runs
# over 10,000 paths and a huge file, which take half the suite's time and reach no code the
# other runs do not.
exec python3 scripts/mutate.py --src "$PWD" --build "$build" \
  --exclude '^(man_page_lint|hardening|e2e_dialog.*|faults_many.*|faults_huge.*)$' "$@"
