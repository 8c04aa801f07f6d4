#!/usr/bin/env bash
# Fuzzing campaigns that go on where the last one stopped.
#
#   bash scripts/fuzz.sh [-t SECONDS] [-m] [HARNESS...]     (default: all of them)
#
# Each harness runs on FUZZ_WORKERS cores for SECONDS, starting from its kept corpus
# (tests/fuzz/corpus/<harness>/) plus the seeds, the corpus images and the saved crashers,
# with the same options as the CI run in scripts/test_hardening.sh (both take them from
# tests/fuzz/fuzz_options.sh). Afterwards the kept corpus is minimised afresh: of the old kept
# corpus and everything the campaign found, only the inputs that add coverage beyond the seeds
# and crashers (which every run replays anyway) stay in tests/fuzz/corpus/<harness>/. Commit
# that directory to keep the gain. With -m it only minimises (after a change to a harness,
# or to take in what CI's short runs left in build-fuzz/fuzz-corpus/).
#
# Crashing inputs land in build-fuzz/fuzz-artifacts/<harness>/ and make the script exit
# non-zero; logs are in build-fuzz/fuzz-campaign/<harness>/. See doc/fuzzing.md.
#
# Settings (environment):
#   FUZZ_SECONDS  seconds per harness (default 1200; -t overrides it)
#   FUZZ_WORKERS  fuzzing processes per harness (default 2)
#   FUZZ_BUILD    build directory (default build-fuzz)
#   JOBS          parallel build jobs (default 2)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
FUZZ_SECONDS=${FUZZ_SECONDS:-1200}
FUZZ_WORKERS=${FUZZ_WORKERS:-2}
JOBS=${JOBS:-2}
fuzz_build=${FUZZ_BUILD:-$root/build-fuzz}

source "$root/tests/fuzz/fuzz_options.sh"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

merge_only=
while getopts 't:mh' opt; do
  case $opt in
    t) FUZZ_SECONDS=$OPTARG ;;
    m) merge_only=1 ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
selected=("$@")
((${#selected[@]})) || selected=("${fuzz_harnesses[@]}")
for name in "${selected[@]}"; do
  [[ " ${fuzz_harnesses[*]} " == *" $name "* ]] || {
    echo "unknown harness: $name (one of: ${fuzz_harnesses[*]})" >&2
    exit 2
  }
done
[[ $FUZZ_SECONDS =~ ^[1-9][0-9]*$ ]] || { echo "seconds must be a positive number" >&2; exit 2; }

say() { printf '\n== %s\n' "$*"; }

source "$root/scripts/ensure_packages.sh"
ensure_packages cmake make libgtest-dev unicode-data
command -v clang++ >/dev/null || ensure_packages clang
ensure_packages "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"

say "building the harnesses ($fuzz_build)"
cmake -S "$root" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVELDMARK_FUZZ=ON -DVELDMARK_TESTS=ON -DVELDMARK_WERROR=ON
cmake --build "$fuzz_build" -j "$JOBS" --target "${selected[@]/#/fuzz_}"

count_files() { find "$1" -type f 2>/dev/null | wc -l; }
count_bytes() { find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}'; }

failed=()
summary=()
for name in "${selected[@]}"; do
  bin=$fuzz_build/tests/fuzz/fuzz_$name
  kept=$root/tests/fuzz/corpus/$name
  found=$fuzz_build/fuzz-corpus/$name
  artifacts=$fuzz_build/fuzz-artifacts/$name
  staged=$fuzz_build/fuzz-seeds/$name
  run=$fuzz_build/fuzz-campaign/$name
  mkdir -p "$kept" "$found" "$artifacts"
  rm -rf "$run"
  mkdir -p "$run"
  fuzz_stage_seeds "$name" "$staged"
  fuzz_options "$name"
  fuzz_inputs "$name" "$staged"
  kept_before="$(count_files "$kept") files, $(count_bytes "$kept") bytes"
  crashes_before=$(count_files "$artifacts")

  status=0
  if [[ $merge_only ]]; then
    say "fuzz_$name: minimising $kept_before kept and the finds in $found"
  else
    say "fuzz_$name: $FUZZ_SECONDS s on $FUZZ_WORKERS workers, from $kept_before kept"
    # With -jobs each worker writes its own fuzz-<n>.log into the working directory, and all
    # of them add their finds to the first corpus directory (the build's, never the
    # repository's).
    (cd "$run" && env "${fuzz_env[@]}" "$bin" "${fuzz_opts[@]}" -jobs="$FUZZ_WORKERS" \
      -workers="$FUZZ_WORKERS" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$found" "${fuzz_dirs[@]}") >"$run/main.log" 2>&1 || status=$?
  fi
  runs=$({ cat "$run"/fuzz-*.log 2>/dev/null || true; } |
    sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  crashes=$(($(count_files "$artifacts") - crashes_before))
  if ((status)) || ((crashes > 0)) || grep -qs -e '^==[0-9]*==ERROR' -e 'broken invariant' \
    -e '^SUMMARY: ' "$run"/fuzz-*.log; then
    failed+=("$name")
    grep -h -E 'ERROR|broken invariant|SUMMARY|Test unit written' "$run"/fuzz-*.log |
      head -n 20 || true
  fi

  # Minimise afresh: the seeds and crashers go first, so that an input is kept only for what
  # they do not already reach. The merge runs without fuzz_env, so every input it keeps has
  # met every check. The old kept corpus takes part like any find, so inputs whose
  # coverage a newer one subsumes drop out and the directory does not grow without bound.
  base=$run/merge
  mkdir -p "$base"
  i=0
  for d in "${fuzz_dirs[@]:1}"; do
    i=$((i + 1))
    [[ -d $d ]] || continue
    find "$d" -type f -print0 | while IFS= read -r -d '' f; do
      cp "$f" "$base/base$i-$(basename "$f")"
    done
  done
  ls "$base" >"$run/base.list"
  # Minimised on the code's edges alone. With the value profile and the edges' hit counts as
  # well, the TIFF corpus after 20 minutes held 244 inputs and 15 MB instead of some 30 and
  # 0.5 MB with the same edges: stepping stones that a campaign rebuilds from these quickly.
  merge_opts=(-use_value_profile=0 -use_counters=0)
  for o in "${fuzz_opts[@]}"; do [[ $o == -use_value_profile=* ]] || merge_opts+=("$o"); done
  merged=ok
  "$bin" "${merge_opts[@]}" -merge=1 -artifact_prefix="$artifacts/" "$base" "$kept" "$found" \
    >"$run/merge.log" 2>&1 || merged=failed
  if [[ $merged == ok ]]; then
    rm -rf "$run/kept.new"
    mkdir -p "$run/kept.new"
    ls "$base" | { grep -vxF -f "$run/base.list" || true; } | while IFS= read -r f; do
      mv "$base/$f" "$run/kept.new/"
    done
    find "$kept" -type f -delete
    find "$run/kept.new" -type f -exec mv -t "$kept/" {} +
  else
    failed+=("$name (merge; the kept corpus is unchanged, see $run/merge.log)")
  fi
  # The merge runs every input again and saves those that crash it, old kept ones included.
  merge_crashes=$(($(count_files "$artifacts") - crashes_before - crashes))
  if ((merge_crashes > 0)); then
    failed+=("$name (the merge met $merge_crashes crashing inputs, see $run/merge.log)")
    crashes=$((crashes + merge_crashes))
  fi
  kept_after="$(count_files "$kept") files, $(count_bytes "$kept") bytes"
  if [[ $merge_only ]]; then
    summary+=("fuzz_$name: kept corpus $kept_before -> $kept_after; $crashes new crashing inputs")
  else
    summary+=("fuzz_$name: $runs executions in $FUZZ_SECONDS s x $FUZZ_WORKERS workers;\
 kept corpus $kept_before -> $kept_after; $crashes new crashing inputs")
  fi
  tail -n 2 "$run/merge.log"
done

say "campaign summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  echo "Inputs in $fuzz_build/fuzz-artifacts/, logs in $fuzz_build/fuzz-campaign/<harness>/"
  echo "Reproduce one: $fuzz_build/tests/fuzz/fuzz_<harness> <input file>"
  exit 1
fi
echo "Kept corpora updated under tests/fuzz/corpus/; commit them to keep the gain."
