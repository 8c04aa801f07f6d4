#!/usr/bin/env bash
# Sweeps VELDMARK_JOBS on storage with a round trip in every file operation, so that a user can
# choose how many files to keep in flight on a network share.
#
# A batch of corpus copies is mirrored through bench/latfs.c at each delay. After one warm-up
# pass over the names, for each N, hyperfine times veldmark with VELDMARK_JOBS=N against the I/O
# floor with N files in flight (bench/floor_par.c). The figures go to a table (TSV) and a chart
# (SVG, drawn by bench/jobs-latency.gp): wall time and its ratio to the floor against N.
#
# Usage: bench/run sweep [BUILD_DIR]  (default: build-bench in the source tree; run as root)
#   BENCH_SWEEP       the delays, as DELAY_US:FILES ... (default "1000:1200 10000:300")
#   BENCH_SWEEP_JOBS  the values of N (default "1 2 4 8 16 32 64 128 256"; 1: one at a time)
#   BENCH_RUNS        most timed runs per point (default 3); hyperfine makes fewer where one run
#                     takes over a second (one where it takes over 1.5 s), and these slow points
#                     are nearly all waiting, which varies little
#   BENCH_SWEEP_OUT   folder for jobs-latency.tsv and jobs-latency.svg (default: doc/)
# Exit status: 0 when every point was measured and left the same report, console and exit
# status as one at a time; 1 when one was not; 2 when the sweep cannot run.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/common.sh"

# --- inside the private namespace ----------------------------------------------------------
if [[ ${1:-} == --measure ]]; then
  build=$2 scratch=$3 runs=$4
  enter_latency_namespace "$build" "$scratch"

  for run in $BENCH_SWEEP; do
    delay=${run%:*} files=${run#*:}
    open_delayed_batch "$delay" "$files"

    # One at a time, untimed: what every N must leave byte for byte.
    reference_run "$out" "at $delay us" "${names[@]}"
    ignore=()
    ((status == 0)) || ignore=(-i)

    prev=
    for n in $BENCH_SWEEP_JOBS; do
      # A first run at a new N can be slower (latfs starts more serving threads): where runs
      # are short, one untimed run each first; where they take seconds, that would cost more
      # than it shows.
      warm=()
      [[ -n $prev ]] && awk -v t="$prev" 'BEGIN { exit !(t < 2) }' && warm=(--warmup 1)
      differs=
      ((n > 1)) && differs=$(in_flight_differs "$out" "$n" "${names[@]}")
      same=${differs:+no ($differs)}
      same=${same:-yes}
      # hyperfine sets no variable per command, and a wrapper would add a process to the time;
      # the floor ignores the variable.
      VELDMARK_JOBS=$n hyperfine -N "${ignore[@]}" "${warm[@]}" --style basic --min-runs 1 \
        --max-runs "$runs" --export-json "$out/point.json" \
        -n "floor ($n in flight)" "$floor $scratch/list $n /tmp/floor.txt" \
        -n "veldmark (VELDMARK_JOBS=$n)" "$veldmark -b ${names[*]}" \
        >>"$out/hyperfine.log" 2>&1 ||
        die "hyperfine failed at $delay us, N=$n: $(tail -n 3 "$out/hyperfine.log")"
      # DELAY_US FILES N VELDMARK_S FLOOR_S VELDMARK_RUNS FLOOR_RUNS SAME
      jq -r --arg d "$delay" --arg f "$files" --arg n "$n" --arg same "$same" '
        [.results[] | {(.command | split(" ")[0]): .}] | add |
        [$d, $f, $n, .veldmark.median, .floor.median, (.veldmark.times | length),
         (.floor.times | length), $same] | @tsv' "$out/point.json" >>"$out/points.tsv" ||
        die "no figures from hyperfine at $delay us, N=$n"
      tail -n 1 "$out/points.tsv" | awk -F'\t' '{ printf "  %s, N=%s: veldmark %.2f s, " \
        "floor %.2f s (%s and %s runs)\n", ($1 % 1000 ? $1 " us" : $1 / 1000 " ms"), $3, $4, $5,
        $6, $7 }'
      prev=$(tail -n 1 "$out/points.tsv" | cut -f5)
    done
    cd "$scratch"
    unmount_latfs
  done
  exit 0
fi

# --- setup ---------------------------------------------------------------------------------
[[ $(id -u) == 0 ]] || die "run as root: it mounts a private /tmp and a FUSE file system"
[[ -c /dev/fuse ]] || die "no /dev/fuse: the sweep needs FUSE (in a container, pass the device in)"
source "$src/scripts/ensure_packages.sh"
ensure_packages fuse3 libfuse3-dev pkg-config hyperfine jq gnuplot-nox util-linux cmake make \
  g++ gcc
build=$(build_dir "${1:-$src/build-bench}") || exit 2
runs=${BENCH_RUNS:-3}
[[ $runs =~ ^[1-9][0-9]?$ ]] || die "BENCH_RUNS: '$runs' is not a number of runs from 1 to 99"
outdir=$(realpath -m "${BENCH_SWEEP_OUT:-$src/doc}")
export BENCH_SWEEP=${BENCH_SWEEP:-1000:1200 10000:300}
export BENCH_SWEEP_JOBS=${BENCH_SWEEP_JOBS:-1 2 4 8 16 32 64 128 256}
most=0 delays=" "
for run in $BENCH_SWEEP; do
  [[ $run =~ ^([0-9]{1,7}):([1-9][0-9]{0,5})$ && $delays != *" ${BASH_REMATCH[1]} "* ]] ||
    die "BENCH_SWEEP: '$run' is not DELAY_US:FILES with a delay of its own"
  delays+="${BASH_REMATCH[1]} "
  ((BASH_REMATCH[2] <= most)) || most=${BASH_REMATCH[2]}
done
((most)) || die "BENCH_SWEEP names no delay"
for n in $BENCH_SWEEP_JOBS; do
  # 1 is one at a time; veldmark takes 2 to 256 files in flight.
  [[ $n =~ ^[1-9][0-9]{0,2}$ ]] && ((n <= 256)) || die "BENCH_SWEEP_JOBS: '$n' is not from 1 to 256"
done
[[ -n ${BENCH_SWEEP_JOBS// /} ]] || die "BENCH_SWEEP_JOBS names no N"

echo "== Release build in $build"
release_build "$src" "$build"
latency_build "$src" "$build"

# The batch sits beside the build: the namespace binds it back if that is under /tmp.
scratch=$build/bench-sweep
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
make_batch "$src/tests/corpus/images" "$scratch/batch" "$most" >"$scratch/names"
cat "$src/tests/corpus/images"/* >/dev/null  # only the round trips should cost time
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$SECONDS

echo "== VELDMARK_JOBS sweep ($BENCH_SWEEP; delay in us : files; N = $BENCH_SWEEP_JOBS;" \
  "median of at most $runs runs)"
unshare -m --propagation private bash "$0" --measure "$build" "$scratch" "$runs" ||
  die "the measurements failed"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
out=$scratch/results

# --- table and chart -----------------------------------------------------------------------
mkdir -p "$outdir"
{
  echo "# VELDMARK_JOBS sweep on storage with a round trip per file operation (bench/run sweep)."
  echo "# Load average $load_before before, $load_after after; $(nproc) cores."
  echo "# Wall times in seconds, each the median of the runs counted beside it. A blank pair of"
  echo "# lines separates the delays (gnuplot's index)."
  printf '# delay_us\tfiles\tjobs\tveldmark_s\tfloor_s\tveldmark_runs\tfloor_runs\tsame_as_one\n'
  awk -F'\t' 'NR > 1 && $1 != prev { print ""; print "" } { print; prev = $1 }' "$out/points.tsv"
} >"$outdir/jobs-latency.tsv"
gnuplot -e "data='$outdir/jobs-latency.tsv'; out='$outdir/jobs-latency.svg'" \
  "$src/bench/jobs-latency.gp" || die "gnuplot could not draw the chart"

missed=0
echo
echo "== Load average $load_before before, $load_after after;" \
  "the sweep took $((SECONDS - started)) s"
for run in $BENCH_SWEEP; do
  delay=${run%:*} files=${run#*:}
  echo
  echo "== $(delay_text "$delay") per operation, $files files"
  printf '  %5s %10s %10s %16s %18s   %s\n' N veldmark floor "veldmark/floor" \
    "vs one at a time" "same report, console, exit status"
  base=$(awk -F'\t' -v d="$delay" '$1 == d && $3 == 1 { print $4 }' "$out/points.tsv")
  for n in $BENCH_SWEEP_JOBS; do
    IFS=$'\t' read -r _ _ _ v f _ _ same < <(awk -F'\t' -v d="$delay" -v n="$n" \
      '$1 == d && $3 == n' "$out/points.tsv") || v= f= same=
    r=$(ratio "$v" "$f" 2>/dev/null) || r=
    speedup=$(ratio "$base" "$v" 2>/dev/null) || speedup=
    [[ $same == yes ]] || missed=1
    if [[ $r =~ ^[0-9]+([.][0-9]+)?$ ]]; then
      printf '  %5s %10s %10s %14s x %16s x   %s\n' "$n" "$(secs "$v")" "$(secs "$f")" "$r" \
        "${speedup:-?}" "$same"
    else
      printf '  %5s  NOT MEASURED\n' "$n"
      missed=1
    fi
  done
done
echo
echo "== Table: $outdir/jobs-latency.tsv; chart: $outdir/jobs-latency.svg"
exit "$missed"
