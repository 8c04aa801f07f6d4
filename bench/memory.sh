#!/usr/bin/env bash
# Peak memory with files in flight: three batches (below) mirrored through bench/latfs.c with a
# round trip in every operation, so that their files are slow enough to go in flight, read one
# at a time and with VELDMARK_JOBS=N. Peak resident set from /usr/bin/time; the report, console
# and exit status of every N must be those of one at a time, and tests/slowfs/slowfs.c,
# preloaded with no delay of its own, counts the threads that read ahead: a run where none did
# says nothing about files in flight.
#
# Usage: bench/run memory [BUILD_DIR]  (default: build-bench in the source tree; run as root)
#   BENCH_MEMORY_JOBS       the values of N (default "2 16 128 256")
#   BENCH_MEMORY_WORKLOADS  the batches to run (default "corpus directory texts")
# Exit status: 0 when every N peaks at most at the larger of 2 x one at a time and one at a
# time + 16 MiB, with the same bytes; 1 when one does not or a figure is missing; 2 when the
# bench cannot run.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/bench/common.sh"

# name       delay (us)  the batch
readonly workloads=(
  "corpus    2000  the test images three times over"
  "directory 1000  300 links to a TIFF whose first directory has 65,535 entries"
  "texts     1000  60 links to a TIFF whose tie point is 4 MiB of text"
)

# run_one NAME JOBS: one measured run in the mount ("default": VELDMARK_JOBS unset). The
# default's report is kept; a later one is compared with it at once, since a report of the
# texts batch takes 240 MiB.
run_one() {
  local r=$out/$1-$2 status=0 env=(LD_PRELOAD="$build/slowfs.so" SLOWFS_DIR="$mnt"
    SLOWFS_DELAY_US=0 SLOWFS_LOG="$out/$1-$2.slowfs")
  [[ $2 == default ]] || env+=(VELDMARK_JOBS="$2")
  env "${env[@]}" /usr/bin/time -f %M -o "$r.time" "$veldmark" -b "${names[@]}" \
    >"$r.out" 2>"$r.err" || status=$?
  echo "$status" >"$r.status"
  if [[ $2 == default ]]; then
    mv "$TMPDIR/veldmarkmetadata.txt" "$out/$1.report"
  else
    cmp -s "$out/$1.report" "$TMPDIR/veldmarkmetadata.txt" && echo same >"$r.report"
    rm -f "$TMPDIR/veldmarkmetadata.txt"
  fi
}

# --- inside the private namespace ----------------------------------------------------------
if [[ ${1:-} == --measure ]]; then
  build=$2 root=$3
  enter_latency_namespace "$build" "$root"
  # A report of the texts batch is more than the private /tmp holds.
  export TMPDIR=$root/report
  mkdir -p "$TMPDIR"
  for name in $BENCH_MEMORY_WORKLOADS; do
    read -r _ delay _ < <(printf '%s\n' "${workloads[@]}" | grep "^$name ")
    scratch=$root/$name
    mount_latfs "$delay" "$out/latfs-$name.log"
    cd "$mnt"
    mapfile -t names < <(ls)
    for jobs in default $BENCH_MEMORY_JOBS; do run_one "$name" "$jobs"; done
    cd /
    unmount_latfs
  done
  exit 0
fi

[[ $(id -u) == 0 ]] || die "run as root: it mounts a private /tmp and a FUSE file system"
[[ -c /dev/fuse ]] || die "no /dev/fuse: the memory mode needs FUSE (in a container, pass the device in)"
source "$src/scripts/ensure_packages.sh"
ensure_packages fuse3 libfuse3-dev pkg-config time python3 util-linux cmake make g++ gcc
build=$(build_dir "${1:-$src/build-bench}") || exit 2
export BENCH_MEMORY_JOBS=${BENCH_MEMORY_JOBS:-2 16 128 256}
export BENCH_MEMORY_WORKLOADS=${BENCH_MEMORY_WORKLOADS:-corpus directory texts}
for name in $BENCH_MEMORY_WORKLOADS; do
  printf '%s\n' "${workloads[@]}" | grep -q "^$name " || die "no workload $name"
done

echo "== Release build in $build"
release_build "$src" "$build"
latency_build "$src" "$build"
cc -O2 -shared -fPIC -o "$build/slowfs.so" "$src/tests/slowfs/slowfs.c" -ldl

root=$build/bench-memory
rm -rf "$root"
mkdir -p "$root"
trap 'rm -rf "$root"' EXIT
make_batch "$src/tests/corpus/images" "$root/corpus/batch" \
  $((3 * $(ls "$src/tests/corpus/images" | wc -l))) >/dev/null
python3 - "$root" <<'PY'
import os, struct, sys

def tiff(entries, data=b""):  # little-endian, one directory at offset 8
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries)
    return b"II" + struct.pack("<HI", 42, 8) + ifd + struct.pack("<I", 0) + data

def batch(name, files, data):
    folder = os.path.join(sys.argv[1], name, "batch")
    os.makedirs(folder)
    with open(os.path.join(folder, "f000.tif"), "wb") as f:
        f.write(data)
    for i in range(1, files):
        os.link(os.path.join(folder, "f000.tif"), os.path.join(folder, "f%03d.tif" % i))

# 65,534 image widths, all alike, and a height: the reader keeps every occurrence until the
# directory ends, where the last one counts.
batch("directory", 300, tiff([(256, 3, 1, 64)] * 65534 + [(257, 3, 1, 48)]))
# 466,000 DOUBLE zeros: 4,193,999 bytes of text, the longest a value of zeros can be under the
# 4 MiB limit, placed after the directory (8 + 2 + 3 * 12 + 4 bytes).
count = 466000
batch("texts", 60, tiff([(256, 3, 1, 64), (257, 3, 1, 48), (33922, 12, count, 50)],
                        bytes(8 * count)))
PY

echo "== peak resident set, one at a time and with VELDMARK_JOBS=N ($BENCH_MEMORY_JOBS)"
unshare -m --propagation private bash "$0" --measure "$build" "$root" ||
  die "the measurements failed"

out=$root/results
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# threads LOG: the most threads besides the first that met the mount in veldmark's run.
threads() { { sed -n 's/.*comm=veldmark .*workers=\([0-9]*\).*/\1/p' "$1" 2>/dev/null || true; } |
  sort -n | tail -n 1; }
missed=0
for name in $BENCH_MEMORY_WORKLOADS; do
  read -r _ delay what < <(printf '%s\n' "${workloads[@]}" | grep "^$name ")
  files=$(ls "$root/$name/batch" | wc -l)
  echo "-- $name: $what ($files paths, $(delay_text "$delay") per operation)"
  base=$(tail -n 1 "$out/$name-default.time")
  blocks=$(grep -c '^Image Width' "$out/$name.report") || true
  [[ $blocks == "$files" ]] || die "one at a time wrote $blocks blocks for $files files"
  goal=$(awk -v b="$base" 'BEGIN { print (b > 16384 ? 2 * b : b + 16384) }')
  printf '  %-20s %10s %8s %8s  %-10s %s\n' "" "peak RSS" "x alone" "threads" "same bytes" \
    "goal $(mib "$goal") MiB"
  printf '  %-20s %6s MiB %8s %8s  %-10s\n' "one at a time" "$(mib "$base")" 1.00 \
    "$(threads "$out/$name-default.slowfs")" -
  for jobs in $BENCH_MEMORY_JOBS; do
    r=$out/$name-$jobs
    peak=$(tail -n 1 "$r.time" 2>/dev/null) || peak=
    ahead=$(threads "$r.slowfs")
    same=yes
    for part in out err status; do
      cmp -s "$out/$name-default.$part" "$r.$part" || same="no ($part)"
    done
    [[ -f $r.report ]] || same="no (report)"
    result=$(verdict "$peak" "$goal" le) || missed=1
    ((${ahead:-0} > 0)) || { result="NOT MEASURED (no file went in flight)"; missed=1; }
    [[ $same == yes ]] || missed=1
    printf '  %-20s %6s MiB %8s %8s  %-10s %s\n' "VELDMARK_JOBS=$jobs" "$(mib "${peak:-0}")" \
      "$(ratio "${peak:-0}" "$base")" "${ahead:-0}" "$same" "$result"
  done
done
echo "== goal: every N at most max(2 x, + 16 MiB) one at a time, with the same bytes: $( ((missed)) && echo MISSED || echo met)"
exit $missed
