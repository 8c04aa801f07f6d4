#!/usr/bin/env bash
# What VELDMARK_JOBS costs where it cannot help: a batch of corpus copies on a hot page cache,
# the default against VELDMARK_JOBS=4, 16 and 64, wall time and CPU time, on an idle machine and
# with another process keeping one core busy. The settings run interleaved (bench/interleave.py),
# so that whatever else the machine does falls on all of them alike.
#
# Usage: bench/run jobs [BUILD_DIR]  (default: build-bench in the source tree; run as root)
#   BENCH_COPIES   copies of the corpus in the batch (default: enough for 3,000 files)
#   BENCH_RUNS     interleaved rounds in each machine state (default 15)
# Exit status: 0 when every goal is met, 1 when one is missed, 2 when the bench cannot run.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/common.sh"

# Goals: with files in flight, at most 1.1 x the default's wall time and 1.5 x its CPU time.
readonly wall_goal=1.1 cpu_goal=1.5
readonly settings=(default= 4=4 16=16 64=64)

# --- inside the private namespace ----------------------------------------------------------
if [[ ${1:-} == --measure ]]; then
  build=$2 scratch=$3 runs=$4
  source "$src/scripts/private_tmp.sh"
  private_tmp size=64m,mode=1777 "$build" "$scratch" "$src" || die "cannot mount a tmpfs on /tmp"
  export TMPDIR=/tmp
  unset VELDMARK_JOBS
  cd "$scratch/batch"
  mapfile -t names < <(ls)
  veldmark=$build/veldmark

  # Every setting must leave the same report, console and exit status.
  reference_run "$scratch" "" "${names[@]}"
  same=met
  for s in "${settings[@]:1}"; do
    n=${s#*=}
    differs=$(in_flight_differs "$scratch" "$n" "${names[@]}")
    [[ -z $differs ]] || same="MISSED (VELDMARK_JOBS=$n: $differs)"
  done
  echo "$same" >"$scratch/same"

  python3 "$src/bench/interleave.py" "$runs" 3 "$scratch/idle.tsv" "${settings[@]}" -- \
    "$veldmark" -b "${names[@]}"
  # The other process: a shell loop that never sleeps, at the same priority.
  bash -c 'while :; do :; done' &
  spinner=$!
  trap 'kill "$spinner" 2>/dev/null || true' EXIT
  sleep 0.2
  python3 "$src/bench/interleave.py" "$runs" 3 "$scratch/busy.tsv" "${settings[@]}" -- \
    "$veldmark" -b "${names[@]}"
  exit 0
fi

# --- setup ---------------------------------------------------------------------------------
[[ $(id -u) == 0 ]] || die "run as root: it mounts a private /tmp (and installs what is missing)"
source "$src/scripts/ensure_packages.sh"
ensure_packages python3 util-linux cmake make g++ gcc
build=$(build_dir "${1:-$src/build-bench}") || exit 2
runs=${BENCH_RUNS:-15}
corpus=$src/tests/corpus/images
mapfile -t images < <(cd "$corpus" && ls)
((${#images[@]})) || die "no images in $corpus"
copies=${BENCH_COPIES:-$(((3000 + ${#images[@]} - 1) / ${#images[@]}))}
files=$((copies * ${#images[@]}))

echo "== Release build in $build"
release_build "$src" "$build"
scratch=$build/bench-jobs
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
make_batch "$corpus" "$scratch/batch" "$files" >/dev/null
cat "$corpus"/* >/dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== $files files, hot cache: the default and VELDMARK_JOBS=4, 16, 64, interleaved," \
  "$runs rounds idle and $runs with one core busy"
unshare -m --propagation private bash "$0" --measure "$build" "$scratch" "$runs" ||
  die "the measurements failed"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- figures -------------------------------------------------------------------------------
missed=0
echo
echo "== Figures (medians; load average $load_before before, $load_after after)"
for state in idle busy; do
  t=$scratch/$state.tsv
  [[ $state == idle ]] && title="idle machine" || title="one core kept busy by another process"
  echo "  $title:"
  read -r _ base_wall base_cpu _ < <(grep $'^default\t' "$t")
  while IFS=$'\t' read -r name wall cpu code; do
    if [[ $name == default ]]; then
      printf '    %-18s wall %9s   CPU %9s   (exit status %s)\n' "default" "$(ms "$wall")" \
        "$(ms "$cpu")" "$code"
      continue
    fi
    rw=$(ratio "$wall" "$base_wall") rc=$(ratio "$cpu" "$base_cpu")
    vw=$(verdict "$rw" "$wall_goal" le) || missed=1
    vc=$(verdict "$rc" "$cpu_goal" le) || missed=1
    printf '    %-18s wall %9s %5s x %-7s CPU %9s %5s x %-7s (exit status %s)\n' \
      "VELDMARK_JOBS=$name" "$(ms "$wall")" "$rw" "$vw" "$(ms "$cpu")" "$rc" "$vc" "$code"
  done <"$t"
done
echo "  goals: wall at most $wall_goal x the default's, CPU at most $cpu_goal x"
same=$(cat "$scratch/same")
[[ $same == met ]] || missed=1
echo "  every setting: the same report, console and exit status as the default: $same"
exit "$missed"
