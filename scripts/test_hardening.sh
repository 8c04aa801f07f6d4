#!/usr/bin/env bash
# Hardening checks, for CI and by hand:
#   1. the whole native test suite built with clang under AddressSanitizer and
#      UndefinedBehaviorSanitizer (any report fails it), in its own build directory;
#   2. the same suite built with clang under ThreadSanitizer, the end-to-end runs with files
#      in flight included (any race report fails it);
#   3. every fuzz harness run under libFuzzer with both sanitizers for FUZZ_SECONDS each.
# Exits non-zero on any failure. Installs with apt-get what it needs when it is missing: clang,
# its fuzzer and sanitizer runtimes, and what the suite's tests use (GoogleTest, the X tools,
# /usr/bin/time).
#
# Settings (environment):
#   FUZZ_SECONDS  seconds per harness (default 60)
#   STEPS         which steps to run, any of "suite tsan fuzz" (the default: all three)
#   JOBS          parallel build and test jobs (default 2)
#   SAN_BUILD, TSAN_BUILD, FUZZ_BUILD  build directories (default build-asan, build-tsan,
#                 build-fuzz)
# The fuzz step starts from the kept corpus, tests/fuzz/corpus/<harness>/, and leaves it as it
# is; crashing inputs land in build-fuzz/fuzz-artifacts/<harness>/, new coverage is kept in
# build-fuzz/fuzz-corpus/<harness>/ and reused by the next run. Longer campaigns that merge
# their finds into the kept corpus: scripts/fuzz.sh (doc/fuzzing.md).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
STEPS=${STEPS:-suite tsan fuzz}
JOBS=${JOBS:-2}
san_build=${SAN_BUILD:-$root/build-asan}
tsan_build=${TSAN_BUILD:-$root/build-tsan}
fuzz_build=${FUZZ_BUILD:-$root/build-fuzz}

say() { printf '\n== %s\n' "$*"; }

source "$root/scripts/ensure_packages.sh"

install_tools() {
  ensure_packages cmake make libgtest-dev unicode-data xvfb xdotool zenity mandoc
  command -v clang++ >/dev/null || ensure_packages clang
  local major
  major=$(clang++ -dumpversion | cut -d. -f1)
  ensure_packages "libclang-rt-$major-dev" time
}

sanitizer_suite() {
  say "test suite under ASan and UBSan ($san_build)"
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  cmake -S "$root" -B "$san_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDMARK_TESTS=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DVELDMARK_WERROR=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
  cmake --build "$san_build" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$san_build" --output-on-failure --no-tests=error -j "$JOBS"
}

thread_suite() {
  say "test suite under ThreadSanitizer ($tsan_build)"
  cmake -S "$root" -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDMARK_TESTS=ON \
    -DCMAKE_CXX_COMPILER=clang++ -DVELDMARK_WERROR=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build "$tsan_build" -j "$JOBS"
  # On a 4 KiB tmpfs this kernel refuses the instrumented program's very first report write
  # (ENOSPC, with the same bytes that the plain build writes), so the full-disk test cannot
  # measure anything here; it runs in the plain and ASan suites, which are single-threaded
  # in that test anyway.
  echo "skipped under ThreadSanitizer: E2eTest.FullFileSystem (see the comment in $0)"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$tsan_build" --output-on-failure --no-tests=error -j "$JOBS" -E '^E2eTest\.FullFileSystem'
  # The runs it checked with files really in flight (each variant fails by itself without).
  echo "== files in flight under ThreadSanitizer"
  grep -h "in flight" "$tsan_build/Testing/Temporary/LastTest.log" || true
}

# The per-harness options, the seed staging and the input directories are shared with the
# campaigns of scripts/fuzz.sh.
source "$root/tests/fuzz/fuzz_options.sh"

# Starts from the kept corpus in the repository but never writes there: new inputs go to
# build-fuzz/fuzz-corpus/<harness>/, the first corpus directory, which libFuzzer adds to.
fuzz() {
  say "fuzz harnesses, $FUZZ_SECONDS s each ($fuzz_build)"
  cmake -S "$root" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DVELDMARK_FUZZ=ON -DVELDMARK_TESTS=ON -DVELDMARK_WERROR=ON
  cmake --build "$fuzz_build" -j "$JOBS" --target "${fuzz_harnesses[@]/#/fuzz_}"

  local failed=() summary=() name
  for name in "${fuzz_harnesses[@]}"; do
    local corpus=$fuzz_build/fuzz-corpus/$name artifacts=$fuzz_build/fuzz-artifacts/$name
    local seeds=$fuzz_build/fuzz-seeds/$name log=$fuzz_build/fuzz-$name.log
    mkdir -p "$corpus" "$artifacts"
    fuzz_stage_seeds "$name" "$seeds"
    fuzz_options "$name"
    fuzz_inputs "$name" "$seeds"
    say "fuzz_$name"
    if env "${fuzz_env[@]}" "$fuzz_build/tests/fuzz/fuzz_$name" "${fuzz_opts[@]}" \
      -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" "${fuzz_dirs[@]}" >"$log" 2>&1; then
      :
    else
      failed+=("$name")
      grep -E 'ERROR|broken invariant|SUMMARY|Test unit written' "$log" | head -n 20 || true
    fi
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    summary+=("fuzz_$name: ${runs:-?} executions")
    tail -n 3 "$log"
  done

  say "fuzzing summary"
  printf '%s\n' "${summary[@]}"
  if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]}"
    echo "Inputs in $fuzz_build/fuzz-artifacts/, logs in $fuzz_build/fuzz-*.log"
    echo "Replay one: $fuzz_build/tests/fuzz/fuzz_<harness> <input file>"
    return 1
  fi
}

install_tools
status=0
if [[ " $STEPS " == *" suite "* ]]; then sanitizer_suite || status=1; fi
if [[ " $STEPS " == *" tsan "* ]]; then thread_suite || status=1; fi
if [[ " $STEPS " == *" fuzz "* ]]; then fuzz || status=1; fi
if ((status)); then say "hardening checks FAILED"; else say "hardening checks passed"; fi
exit $status
