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
#
# Which inputs a run meets depends on the build (coverage steers the mutations), and a TIFF
# input with a long value list costs a thousand small ones, so two builds' figures can differ
# by the path their fuzzing took more than by their speed. MEASURE_REPLAY=DIR instead runs
# every file below DIR once (RUNS is then ignored), the same inputs for every build, with
# the time of a run over no input taken off.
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
  # r names the two runs apart: the start alone (0) and the measured one.
  for r in 0 "run"; do
    rm -rf "$work/new"
    mkdir -p "$work/new"
    if [[ ${MEASURE_REPLAY:-} ]]; then
      inputs=("$work/new")
      [[ $r == 0 ]] || inputs=("$MEASURE_REPLAY")
      runs_opt=-runs=0
    else
      inputs=("$work/new" "$work/staged" "$root/tests/fuzz/seeds/$name"
        "$root/tests/fuzz/regressions/$name" ${MEASURE_KEPT:+"$root/tests/fuzz/corpus/$name"})
      runs_opt=-runs=$([[ $r == 0 ]] && echo 0 || echo "$runs")
    fi
    /usr/bin/time -f '%U %S' -o "$work/time-$r" env "${fuzz_env[@]}" "$bin_dir/fuzz_$name" \
      "${fuzz_opts[@]}" -seed=1 "$runs_opt" -print_final_stats=1 -artifact_prefix="$work/" \
      "${inputs[@]}" >"$work/log-$r" 2>&1 || {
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
    }' "$work/log-0" "$work/log-run" "$work/time-0" "$work/time-run"
done
