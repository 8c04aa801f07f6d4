# Sourced by the benchmark's modes: the Release build, the batch of corpus copies, and the
# helpers that read hyperfine's figures and judge them against a goal.

# die MESSAGE: the bench cannot run (exit status 2, apart from a missed goal's 1).
die() { echo "bench/run: $*" >&2; exit 2; }

# build_dir PATH: PATH made absolute, or exit when no bench can use it. A checkout or build
# under /tmp is fine: scripts/private_tmp.sh binds it back over the private /tmp; only /tmp
# itself would vanish under it.
build_dir() {
  local b
  b=$(realpath -m "$1")
  [[ $b != /tmp ]] || die "the build directory cannot be /tmp itself: use a folder in it"
  [[ $b != *[[:space:]]* ]] || die "hyperfine splits commands at spaces: use a build directory without"
  echo "$b"
}

# release_build SRC BUILD: a Release veldmark and the sequential floor (bench/floor.c) in BUILD.
release_build() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=OFF >/dev/null
  cmake --build "$2" -j2 --target veldmark >/dev/null
  cc -O2 -o "$2/floor" "$1/bench/floor.c"
}

# latency_build SRC BUILD: what the round-trip benches add, the FUSE mirror (bench/latfs.c) and
# the in-flight floor (bench/floor_par.c).
latency_build() {
  cc -O2 -Wall -o "$2/latfs" "$1/bench/latfs.c" $(pkg-config --cflags --libs fuse3)
  cc -O2 -Wall -pthread -o "$2/floor_par" "$1/bench/floor_par.c"
}

# The slow mount, for the round-trip benches inside their private namespace. They set $build
# (where latfs is), $scratch (holding batch/) and $mnt, and clear latfs_pid before the first
# mount; unmount_latfs must run on every way out (an EXIT trap), or the daemon would hold the
# namespace and its mount alive. Unmounting ends latfs, which then prints its counts.
unmount_latfs() {
  [[ -n $latfs_pid ]] || return 0
  if mountpoint -q "$mnt"; then
    fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" || true
  fi
  for _ in {1..100}; do kill -0 "$latfs_pid" 2>/dev/null || break; sleep 0.05; done
  kill "$latfs_pid" 2>/dev/null || true
  wait "$latfs_pid" 2>/dev/null || true
  latfs_pid=
}

# Inside the private namespace of a latency run: /tmp becomes a scratch tmpfs that keeps the
# build, the scratch folder and the sources reachable, the report goes there, and the mount
# point and results folder are made; the latency file system comes down on any exit.
# Sets veldmark, floor, mnt and out. enter_latency_namespace BUILD SCRATCH
enter_latency_namespace() {
  source "$src/scripts/private_tmp.sh"
  private_tmp size=64m,mode=1777 "$1" "$2" "$src" || die "cannot mount a tmpfs on /tmp"
  export TMPDIR=/tmp
  unset VELDMARK_JOBS
  veldmark=$1/veldmark floor=$1/floor_par mnt=$2/mnt out=$2/results
  mkdir -p "$mnt" "$out"
  latfs_pid=
  trap unmount_latfs EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

mount_latfs() {  # mount_latfs DELAY_US LOG
  "$build/latfs" "$scratch/batch" "$mnt" --delay="$1" -f >"$2" 2>&1 &
  latfs_pid=$!
  for _ in {1..100}; do
    mountpoint -q "$mnt" && return 0
    kill -0 "$latfs_pid" 2>/dev/null || break
    sleep 0.05
  done
  die "latfs did not mount: $(cat "$2")"
}

# Mounts the first FILES names of the batch with DELAY_US per operation, enters the mount and
# passes over every name once: the kernel sends the first lookup of each new name one at a
# time, and without that pass the first runs timed would pay for it. Sets names (the paths)
# and writes their list to $scratch/list. open_delayed_batch DELAY_US FILES
open_delayed_batch() {
  head -n "$2" "$scratch/names" >"$scratch/list"
  mapfile -t names <"$scratch/list"
  mount_latfs "$1" "$out/latfs-$1.log"
  cd "$mnt"
  "$floor" "$scratch/list" 16 /tmp/floor.txt >/dev/null || die "the warm-up pass failed"
  ! grep -q $'\terror ' /tmp/floor.txt ||
    die "the floor could not read: $(grep -m1 $'\terror ' /tmp/floor.txt)"
}

# served LOG: the requests latfs served, once unmounted: getattr open read flush release.
served() {
  grep '^latfs:' "$1" | tail -n 1 | awk '{ for (i = 1; i < NF; i++)
    if ($i ~ /^(getattr|open|read|flush|release)$/ && $(i + 1) ~ /^[0-9]+;?$/) {
      sub(/;/, "", $(i + 1)); printf " %s", $(i + 1); n++ }
    } END { print ""; exit n != 5 }' || die "latfs printed no counts in $1"
}

# delay_text US: a delay as people say it ("1 ms", "250 us").
delay_text() { awk -v d="$1" 'BEGIN { print d % 1000 ? d " us" : d / 1000 " ms" }'; }

# make_batch CORPUS DIR FILES: FILES names in DIR (created), hard links to the corpus images
# taken in turn (copies where a link cannot be made), named COPY_INDEX.EXT. Prints the names.
make_batch() {
  local corpus=$1 dir=$2 want=$3 images c i n=0 f dest
  mapfile -t images < <(cd "$corpus" && ls)
  ((${#images[@]})) || die "no images in $corpus"
  mkdir -p "$dir"
  for ((c = 1; n < want; c++)); do
    for i in "${!images[@]}"; do
      ((n < want)) || break
      f=${images[$i]}
      printf -v dest '%02d_%03d.%s' "$c" "$i" "${f##*.}"
      ln "$corpus/$f" "$dir/$dest" 2>/dev/null || cp "$corpus/$f" "$dir/$dest"
      echo "$dest"
      n=$((n + 1))
    done
  done
}

# reference_run DIR WHERE NAME...: veldmark ($veldmark) one file at a time over the NAMEs,
# which must give a block for each NAME (else the bench cannot run; WHERE, when not empty,
# says which run in the message). Keeps its report and console in DIR for in_flight_differs,
# and its exit status in $status.
reference_run() {
  local dir=$1 where=$2 blocks
  shift 2
  status=0
  "$veldmark" -b "$@" >"$dir/console" || status=$?
  blocks=$(grep -sc '^Image Width' /tmp/veldmarkmetadata.txt) || blocks=${blocks:-0}
  [[ $blocks == "$#" ]] || die "veldmark wrote $blocks blocks for $# files${where:+ $where}"
  mv /tmp/veldmarkmetadata.txt "$dir/report"
}

# in_flight_differs DIR N NAME...: runs veldmark with VELDMARK_JOBS=N over the NAMEs and says
# how its report, console or exit status differs from reference_run's; nothing when none does.
in_flight_differs() {
  local dir=$1 n=$2 jobs_status=0
  shift 2
  VELDMARK_JOBS=$n "$veldmark" -b "$@" >"$dir/console-jobs" || jobs_status=$?
  if ! cmp -s "$dir/report" /tmp/veldmarkmetadata.txt; then
    echo "report differs"
  elif ! cmp -s "$dir/console" "$dir/console-jobs"; then
    echo "console differs"
  elif [[ $status != "$jobs_status" ]]; then
    echo "exit status $jobs_status, not $status"
  fi
}

field() {  # field FILE NAME COLUMN: one figure from hyperfine's CSV
  awk -F, -v n="$2" -v c="$3" 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == n { print $col[c] }' "$1"
}
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
secs() { awk -v s="$1" 'BEGIN { printf "%.2f s", s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# verdict VALUE GOAL lt|le|ge: prints "met" or "MISSED", and fails when missed. A value that
# is not a number was never measured: that is "NOT MEASURED", and fails too.
verdict() { awk -v v="$1" -v g="$2" -v op="$3" \
  'BEGIN { if (v !~ /^[0-9]+([.][0-9]+)?$/) { print "NOT MEASURED"; exit 1 }
           ok = op == "lt" ? v + 0 < g + 0 : op == "le" ? v + 0 <= g + 0 : v + 0 >= g + 0
           print ok ? "met" : "MISSED"; exit !ok }'; }
