#!/usr/bin/env bash
# Inputs per second of CPU time for fuzz harnesses, for comparing two builds of them on a
# shared machine: CPU time does not count the time other processes take, wall time would.
#
#   bash tests/fuzz/measure_speed.sh BIN_DIR RUNS HARNESS...
#
# Each harness in BIN_DIR (fuzz_<harness>, a libFuzzer build) runs one process with a fixed
# random seed for RUNS executions, starting from the same inputs every time: the staged
# corpus images, the seeds and the saved crashers, and with MEASURE_KEPT=1 the kept corpus
# as well; nothing is written to the repository.
# Loading and running those starting inputs is timed on its own (-runs=0) and taken off, so
# the figure is the rate of the fuzzing proper, whatever the size of the starting corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/fuzz/fuzz_options.sh"
bin_dir=$1 runs=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in "$@"; do
  fuzz_stage_seeds "$name" "$work/staged"
  fuzz_options "$name"
  for r in 0 "$runs"; do
    rm -rf "$work/new"
    mkdir -p "$work/new"
    /usr/bin/time -f '%U %S' -o "$work/time-$r" env "${fuzz_env[@]}" "$bin_dir/fuzz_$name" \
      "${fuzz_opts[@]}" -seed=1 -runs="$r" -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/new" "$work/staged" "$root/tests/fuzz/seeds/$name" "$root/tests/fuzz/regressions/$name" \
      ${MEASURE_KEPT:+"$root/tests/fuzz/corpus/$name"} \
      >"$work/log-$r" 2>&1 || {
      tail -n 20 "$work/log-$r"
      echo "fuzz_$name failed" >&2
      exit 1
    }
  done
  awk -v n="$name" -v r="$runs" '
    FNR == 1 { f++ }
    f == 1 && /^stat::number_of_executed_units:/ { u0 = $2 }
    f == 2 && /^stat::number_of_executed_units:/ { u1 = $2 }
    f == 3 { c0 = $1 + $2 }
    f == 4 { c1 = $1 + $2 }
    END {
      if (c1 <= c0) { print "fuzz_" n ": no time measured"; exit 1 }
      printf "fuzz_%s: %d inputs in %.2f s CPU after a start of %.2f s: %.0f inputs/s\n",
        n, u1 - u0, c1 - c0, c0, (u1 - u0) / (c1 - c0)
    }' "$work/log-0" "$work/log-$runs" "$work/time-0" "$work/time-$runs"
done
