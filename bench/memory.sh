#!/usr/bin/env bash
# Peak memory with files in flight: a batch of TIFFs whose tie point text is just under the
# 4 MiB a value may take, mirrored through bench/latfs.c with a round trip in every operation
# so that every file is slow enough to go in flight, read one at a time and with
# VELDMARK_JOBS=N. Peak resident set from /usr/bin/time -v; the report and console of every N
# must be those of one at a time.
#
# Usage: bench/run memory [BUILD_DIR]  (default: build-bench in the source tree; run as root)
#   BENCH_MEMORY_JOBS   the values of N (default "16 128 256")
#   BENCH_MEMORY_FILES  files in the batch (default 40)
#   BENCH_MEMORY_DELAY  microseconds per operation (default 1000)
# Exit status: 0 when every N peaks at most at 2 x one at a time with the same bytes, 1 when
# one does not, 2 when the bench cannot run.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/common.sh"
readonly memory_goal=2.0

# --- inside the private namespace ----------------------------------------------------------
if [[ ${1:-} == --measure ]]; then
  build=$2 scratch=$3
  enter_latency_namespace "$build" "$scratch"
  # Each report is 4 MiB a file: more than the private /tmp holds.
  export TMPDIR=$scratch/report
  mkdir -p "$TMPDIR"
  mount_latfs "$BENCH_MEMORY_DELAY" "$out/latfs.log"
  mapfile -t names < <(cd "$scratch/batch" && ls)
  cd "$mnt"
  for jobs in 1 $BENCH_MEMORY_JOBS; do
    env_jobs=()
    ((jobs > 1)) && env_jobs=(VELDMARK_JOBS=$jobs)
    status=0
    env "${env_jobs[@]}" ${BENCH_MEMORY_ENV:-} /usr/bin/time -v -o "$out/time-$jobs" "$veldmark" -b "${names[@]}" \
      >"$out/out-$jobs" 2>"$out/err-$jobs" || status=$?
    echo "$status" >"$out/status-$jobs"
    mv "$TMPDIR/veldmarkmetadata.txt" "$out/report-$jobs"
    sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$out/time-$jobs" >"$out/peak-$jobs"
  done
  exit 0
fi

[[ $(id -u) == 0 ]] || die "run as root: it mounts a private /tmp and a FUSE file system"
[[ -c /dev/fuse ]] || die "no /dev/fuse: the memory mode needs FUSE (in a container, pass the device in)"
source "$src/scripts/ensure_packages.sh"
ensure_packages fuse3 libfuse3-dev pkg-config time python3 util-linux cmake make g++ gcc
build=$(build_dir "${1:-$src/build-bench}") || exit 2
export BENCH_MEMORY_JOBS=${BENCH_MEMORY_JOBS:-16 128 256}
export BENCH_MEMORY_DELAY=${BENCH_MEMORY_DELAY:-1000}
files=${BENCH_MEMORY_FILES:-40}

echo "== Release build in $build"
release_build "$src" "$build"
latency_build "$src" "$build"

scratch=$build/bench-memory
rm -rf "$scratch"
mkdir -p "$scratch/batch"
trap 'rm -rf "$scratch"' EXIT
# A little-endian TIFF with a width, a height and a tie point of 466,000 DOUBLE zeros: 4,193,999
# bytes of text, the longest a value of zeros can be under the 4 MiB limit.
python3 - "$scratch/batch" "$files" <<'PY'
import struct, sys
folder, files = sys.argv[1], int(sys.argv[2])
count = 466000
entries = [(256, 3, 1, 64), (257, 3, 1, 48), (33922, 12, count, 8 + 2 + 3 * 12 + 4)]
ifd = struct.pack("<H", len(entries))
for tag, typ, n, val in entries:
    ifd += struct.pack("<HHII", tag, typ, n, val)
data = b"II" + struct.pack("<HI", 42, 8) + ifd + struct.pack("<I", 0) + bytes(8 * count)
for i in range(files):
    with open("%s/big%03d.tif" % (folder, i), "wb") as f:
        f.write(data)
PY

echo "== $files TIFFs of a 4 MiB tie point each, $(delay_text "$BENCH_MEMORY_DELAY") per operation"
unshare -m --propagation private bash "$0" --measure "$build" "$scratch" ||
  die "the measurements failed"

out=$scratch/results
base=$(cat "$out/peak-1")
[[ -n $base && $(cat "$out/status-1") == 0 ]] || die "the run one at a time failed"
printf '  %-26s %10s %8s  %s\n' "" "peak RSS" "x alone" "same bytes"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf '  %-26s %7s MiB %8s  %s\n' "one at a time" "$(mib "$base")" "1.00" "-"
missed=0
for jobs in $BENCH_MEMORY_JOBS; do
  peak=$(cat "$out/peak-$jobs")
  same=yes
  for part in out err status report; do
    cmp -s "$out/$part-1" "$out/$part-$jobs" || same="no ($part differs)"
  done
  r=$(ratio "$peak" "$base")
  printf '  %-26s %7s MiB %8s  %s\n' "VELDMARK_JOBS=$jobs" "$(mib "$peak")" "$r" "$same"
  [[ $same == yes ]] || missed=1
  awk -v r="$r" -v g="$memory_goal" 'BEGIN { exit !(r <= g) }' || missed=1
done
echo "== goal: every N at most ${memory_goal} x one at a time, with the same bytes: $( ((missed)) && echo MISSED || echo met)"
exit $missed
