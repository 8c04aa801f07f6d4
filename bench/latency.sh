#!/usr/bin/env bash
# Times veldmark on storage with a round trip in every file operation, as on a network share.
#
# A batch of corpus copies is mirrored through bench/latfs.c, which sleeps a fixed delay in each
# request (lookup/getattr, open, read, flush, release). At each delay, after one warm-up pass over
# the names, hyperfine times veldmark one file at a time and with VELDMARK_JOBS=16 against the
# I/O floor (bench/floor_par.c) with 1 and with 16 files in flight. A mount with no delay first
# counts the round trips per file.
#
# Usage: bench/run latency [BUILD_DIR]  (default: build-bench in the source tree; run as root)
#   BENCH_LATENCY  the runs, as DELAY_US:FILES ... (default "1000:1200 5000:350")
#   BENCH_RUNS     timed runs of each command (default 3)
# Exit status: 0 when every goal is met, 1 when one is missed, 2 when the bench cannot run.
#
# Everything that mounts or runs veldmark does so in a private mount namespace with a tmpfs on
# /tmp and TMPDIR=/tmp: no one else sees the mount, and the report clobbers no one's.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/common.sh"

# Goals: one at a time at most 0.75 x the one-at-a-time floor (4 round trips per file where the
# floor waits for 6); with VELDMARK_JOBS=16 at most 1.0 x the 16-in-flight floor, leaving the
# same report, console and exit status.
readonly sequential_goal=0.75 jobs_goal=1.0

# --- inside the private namespace ----------------------------------------------------------
if [[ ${1:-} == --measure ]]; then
  build=$2 scratch=$3 runs=$4
  enter_latency_namespace "$build" "$scratch"

  # Round trips per file: a fresh mount with no delay for each command, so that its counts are
  # that command's alone.
  mapfile -t all <"$scratch/names"
  cd "$scratch"
  for tool in veldmark veldmark-jobs16 floor; do
    mount_latfs 0 "$out/count-$tool.log"
    case $tool in
      veldmark) (cd "$mnt" && "$veldmark" -b "${all[@]}" >/dev/null) || true ;;
      veldmark-jobs16) (cd "$mnt" && VELDMARK_JOBS=16 "$veldmark" -b "${all[@]}" >/dev/null) || true ;;
      floor) (cd "$mnt" && "$floor" "$scratch/names" 1 /tmp/floor.txt >/dev/null) || true ;;
    esac
    unmount_latfs
    trips=$(served "$out/count-$tool.log")
    echo "$tool ${#all[@]}$trips" >>"$out/trips"
  done

  for run in $BENCH_LATENCY; do
    delay=${run%:*} files=${run#*:}
    open_delayed_batch "$delay" "$files"

    # Each run must really have done the work, and files in flight must not change a byte.
    reference_run "$out" "at $delay us" "${names[@]}"
    differs=$(in_flight_differs "$out" 16 "${names[@]}")
    echo "${differs:+MISSED ($differs)}${differs:-met}" >"$out/same-$delay"

    # hyperfine sets no variable per command, and a wrapper would add a process to the time.
    hyperfine -N --style basic --runs "$runs" --export-csv "$out/time-$delay.csv" \
      -n floor-1 "$floor $scratch/list 1 /tmp/floor.txt" \
      -n floor-16 "$floor $scratch/list 16 /tmp/floor.txt" \
      -n veldmark "$veldmark -b ${names[*]}" >/dev/null
    VELDMARK_JOBS=16 hyperfine -N --style basic --runs "$runs" \
      --export-csv "$out/jobs-$delay.csv" -n veldmark-jobs16 "$veldmark -b ${names[*]}" >/dev/null
    cd "$scratch"
    unmount_latfs
    served "$out/latfs-$delay.log" >"$out/served-$delay"
  done
  exit 0
fi

# --- setup ---------------------------------------------------------------------------------
[[ $(id -u) == 0 ]] || die "run as root: it mounts a private /tmp and a FUSE file system"
[[ -c /dev/fuse ]] || die "no /dev/fuse: the latency mode needs FUSE (in a container, pass the device in)"
source "$src/scripts/ensure_packages.sh"
ensure_packages fuse3 libfuse3-dev pkg-config hyperfine util-linux cmake make g++ gcc
build=$(build_dir "${1:-$src/build-bench}") || exit 2
runs=${BENCH_RUNS:-3}
export BENCH_LATENCY=${BENCH_LATENCY:-1000:1200 5000:350}
most=0 delays=" "
for run in $BENCH_LATENCY; do
  [[ $run =~ ^([0-9]{1,7}):([1-9][0-9]{0,5})$ && $delays != *" ${BASH_REMATCH[1]} "* ]] ||
    die "BENCH_LATENCY: '$run' is not DELAY_US:FILES with a delay of its own"
  delays+="${BASH_REMATCH[1]} "
  ((BASH_REMATCH[2] <= most)) || most=${BASH_REMATCH[2]}
done
((most)) || die "BENCH_LATENCY names no run"

echo "== Release build in $build"
release_build "$src" "$build"
latency_build "$src" "$build"

# The batch sits beside the build: the namespace binds it back if that is under /tmp.
scratch=$build/bench-latency
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
make_batch "$src/tests/corpus/images" "$scratch/batch" "$most" >"$scratch/names"
cat "$src/tests/corpus/images"/* >/dev/null  # only the round trips should cost time
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== Round trips and timed runs ($BENCH_LATENCY; delay in us : files; $runs runs each)"
unshare -m --propagation private bash "$0" --measure "$build" "$scratch" "$runs" ||
  die "the measurements failed"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- figures -------------------------------------------------------------------------------
out=$scratch/results
missed=0
echo
echo "== Load average $load_before before, $load_after after"
echo "== Round trips per file that the caller waits for (no delay; release is in the background)"
while read -r tool files getattr open reads flush release; do
  waited=$((getattr + open + reads + flush))
  printf '  %-16s %5s  (lookup and getattr %s, open %s, read %s, flush %s; release %s)\n' \
    "$tool" "$(awk -v w="$waited" -v n="$files" 'BEGIN { printf "%.2f", w / n }')" \
    "$(ratio "$getattr" "$files")" "$(ratio "$open" "$files")" "$(ratio "$reads" "$files")" \
    "$(ratio "$flush" "$files")" "$(ratio "$release" "$files")"
done <"$out/trips"

for run in $BENCH_LATENCY; do
  delay=${run%:*} files=${run#*:}
  t=$out/time-$delay.csv j=$out/jobs-$delay.csv
  echo
  echo "== $(delay_text "$delay") per operation, $files files (median of $runs runs)"
  printf '  %-28s %10s %10s\n' "" median fastest \
    "floor, 1 in flight" "$(secs "$(field "$t" floor-1 median)")" "$(secs "$(field "$t" floor-1 min)")" \
    "floor, 16 in flight" "$(secs "$(field "$t" floor-16 median)")" "$(secs "$(field "$t" floor-16 min)")" \
    "veldmark" "$(secs "$(field "$t" veldmark median)")" "$(secs "$(field "$t" veldmark min)")" \
    "veldmark, VELDMARK_JOBS=16" "$(secs "$(field "$j" veldmark-jobs16 median)")" \
    "$(secs "$(field "$j" veldmark-jobs16 min)")"
  r1=$(ratio "$(field "$t" veldmark median)" "$(field "$t" floor-1 median)")
  r2=$(ratio "$(field "$j" veldmark-jobs16 median)" "$(field "$t" floor-16 median)")
  v1=$(verdict "$r1" "$sequential_goal" le) || missed=1
  v2=$(verdict "$r2" "$jobs_goal" le) || missed=1
  printf '  veldmark / floor with 1 in flight           %6s x  (goal <= %s x)  %s\n' "$r1" \
    "$sequential_goal" "$v1"
  printf '  VELDMARK_JOBS=16 / floor with 16 in flight  %6s x  (goal <= %s x)  %s\n' "$r2" \
    "$jobs_goal" "$v2"
  printf '  VELDMARK_JOBS=16 is %s x as fast as one at a time\n' \
    "$(ratio "$(field "$t" veldmark median)" "$(field "$j" veldmark-jobs16 median)")"
  same=$(cat "$out/same-$delay")
  [[ $same == met ]] || missed=1
  echo "  VELDMARK_JOBS=16: the same report, console and exit status as one at a time: $same"
  read -r getattr open reads flush release <"$out/served-$delay"
  echo "  latfs served, all runs of this delay: lookup and getattr $getattr, open $open," \
    "read $reads, flush $flush, release $release"
done
exit "$missed"
