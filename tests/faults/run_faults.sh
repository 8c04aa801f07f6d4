#!/usr/bin/env bash
# Fault tests of the real executable: a file that cannot be opened, a run killed mid-way,
# 10,000 paths in one run, and 4 GiB files that claim more than they hold.
#
#   run_faults.sh SCENARIO VELDMARK_BINARY SCRATCH_DIR [SLOWFS_LIBRARY]
#   SCENARIO: unreadable | killed | many | huge
#
# With SLOWFS_LIBRARY (tests/slowfs) and VELDMARK_JOBS set, the scenario runs with files in
# flight: the library, preloaded into the program, makes every open and status query of the
# scenario's files wait 400 us, as on a network share, which is what starts the program
# reading ahead; each run that the scenario checks must then show worker threads in the
# library's log, and the figures are printed. On a local disk without it the program would
# read one file at a time whatever VELDMARK_JOBS says.
#
# Each scenario runs in a private mount namespace with a fresh tmpfs on /tmp, so the report
# it writes (/tmp/veldmarkmetadata.txt) is never the machine's own. The huge files live in
# SCRATCH_DIR on disk and are deleted afterwards. Needs root (CI runs as root); exits 77,
# which CTest reports as skipped, where root or a mount namespace is not to be had.
set -euo pipefail

scenario=$1
bin=$(readlink -f "$2")
scratch=$(readlink -f "$3")
slowfs=${4:+$(readlink -f "$4")}

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A sanitizer build pays for its shadow memory and quarantine in RSS, so peak memory is
# only measured on a plain build; under AddressSanitizer a single large allocation fails the
# run instead.
sanitized=
if grep -qa __asan_init "$bin"; then
  sanitized=AddressSanitizer
elif grep -qa __tsan_init "$bin"; then
  sanitized=ThreadSanitizer
fi

if [[ -z ${VELDMARK_FAULTS_INSIDE:-} ]]; then
  [[ $(id -u) == 0 ]] || skip "needs root for a private mount namespace"
  if [[ -z $sanitized ]]; then
    # A plain build must measure its peak memory.
    source "$(dirname "$(readlink -f "$0")")/../../scripts/ensure_packages.sh"
    ensure_packages time || fail "/usr/bin/time, which measures peak memory, cannot be installed"
  fi
  command -v unshare >/dev/null || skip "unshare is missing"
  unshare -m --propagation private true 2>/dev/null || skip "no mount namespace here"
  export VELDMARK_FAULTS_INSIDE=1
  exec unshare -m --propagation private bash "$0" "$@"
fi
source "$(dirname "$(readlink -f "$0")")/../../scripts/private_tmp.sh"
private_tmp mode=1777 "$bin" "$scratch" "$(readlink -f "$0")" ${slowfs:+"$slowfs"} ||
  fail "cannot mount a private /tmp"

report=/tmp/veldmarkmetadata.txt
work=/tmp/work
mkdir -p "$work"
cd "$work"

if [[ $sanitized == AddressSanitizer ]]; then
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=16
  export ASAN_OPTIONS=$ASAN_OPTIONS:allocator_may_return_null=0
fi
have_time=false
[[ -x /usr/bin/time ]] && have_time=true

# The program's runs go through "${program[@]}": the program itself, or with slow files.
program=("$bin")
slow_log=
if [[ -n $slowfs ]]; then
  [[ -n ${VELDMARK_JOBS:-} ]] || fail "slow files without VELDMARK_JOBS would test nothing more"
  # A folder without the sticky bit, where the unprivileged run may append to root's file.
  mkdir -m 777 /tmp/slowfs
  install -m 644 "$slowfs" /tmp/slowfs/slowfs.so
  slow_log=/tmp/slowfs/log
  install -m 666 /dev/null "$slow_log"
  program=(env LD_PRELOAD=/tmp/slowfs/slowfs.so SLOWFS_DIR="$work" SLOWFS_DELAY_US=400
    SLOWFS_LOG="$slow_log" "$bin")
fi

# With slow files: the last run ($1 says which) read files ahead on worker threads, as the
# library's log shows; prints its figures and starts a fresh log. Without, does nothing.
expect_in_flight() {
  [[ -n $slow_log ]] || return 0
  local figures
  figures=$(awk '$3 ~ /^comm=veldmark/ {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      if (v["workers"] > w[v["pid"]]) w[v["pid"]] = v["workers"]
      if (v["most"] > m) m = v["most"]
    }
    END { n = 0; for (p in w) n += w[p]; printf "%d %d", n, m }' "$slow_log")
  read -r workers most <<<"$figures"
  echo "in flight ($1): $workers reading threads, at most $most slow calls at once"
  ((workers > 0)) || fail "no file was read ahead ($1): this run went one file at a time"
  : >"$slow_log"
}

# Runs the program with the given arguments; sets $status, $rss (max RSS in KiB, or empty)
# and leaves its output in $work/out and $work/err.
run() {
  set +e
  if $have_time; then
    /usr/bin/time -f %M -o "$work/rss" "${program[@]}" "$@" >"$work/out" 2>"$work/err"
    status=$?
    rss=$(tail -n 1 "$work/rss")
  else
    "${program[@]}" "$@" >"$work/out" 2>"$work/err"
    status=$?
    rss=
  fi
  set -e
}

# The report's block for a path that was read: path, tie point, pixel scale, width, height
# and, when given, the error; lines end in CR LF.
block() {
  printf '%s\r\n' "$1"
  printf '%-30s: %s\r\n' "Model Tie Point" "$2" "Pixel Scale" "$3" "Image Width" "$4" \
    "Image Height" "$5"
  if [[ $# -ge 6 ]]; then printf '%-30s: %s\r\n' "Error" "$6"; fi
}

expect_report() {
  if ! cmp -s "$1" "$report"; then
    echo "--- expected report" >&2
    cat -v "$1" >&2
    echo "--- report" >&2
    cat -v "$report" >&2 || true
    fail "$2"
  fi
}

expect_status() {
  if [[ $status != "$1" ]]; then
    cat "$work/out" "$work/err" >&2
    fail "exit status $status, expected $1"
  fi
}

# Memory must not grow with what is asked of the run: at most $2 KiB above $1 KiB. A plain
# build whose peak memory could not be measured fails.
expect_rss_within() {
  if [[ -n $sanitized ]]; then
    echo "SKIPPED memory limit ($3): a build with $sanitized counts its own memory as the program's"
    return
  fi
  [[ $1 =~ ^[0-9]+$ && $rss =~ ^[0-9]+$ ]] ||
    fail "peak memory not measured (base '${1}', peak '${rss}'): $3"
  echo "peak memory $rss KiB (limit $(($1 + $2)) KiB)"
  ((rss <= $1 + $2)) || fail "peak memory $rss KiB exceeds $(($1 + $2)) KiB: $3"
}

# Small well-formed images: PNG 800 x 600, JPEG 640 x 480, TIFF 300 x 200.
make_png() {
  printf '\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR' >"$1"
  printf '\x00\x00\x03\x20\x00\x00\x02\x58\x08\x02\x00\x00\x00\x00\x00\x00\x00' >>"$1"
}
make_jpeg() { printf '\xff\xd8\xff\xc0\x00\x11\x08\x01\xe0\x02\x80\x03\x01\x22\x00\xff\xd9' >"$1"; }
make_tiff() {
  printf 'II*\x00\x08\x00\x00\x00\x02\x00' >"$1"
  printf '\x00\x01\x03\x00\x01\x00\x00\x00\x2c\x01\x00\x00' >>"$1"
  printf '\x01\x01\x03\x00\x01\x00\x00\x00\xc8\x00\x00\x00\x00\x00\x00\x00' >>"$1"
}
png_block() { block "$1" N/A N/A 800 600; }
jpeg_block() { block "$1" N/A N/A 640 480; }
tiff_block() { block "$1" N/A N/A 300 200; }

# Writes the bytes of printf format $3 into file $1 at byte offset $2, leaving the rest.
poke() { printf "$3" | dd of="$1" bs=1M seek="$2" oflag=seek_bytes conv=notrunc status=none; }

scenario_unreadable() {
  make_png a.png
  make_tiff secret.tif
  make_jpeg b.jpg
  chmod 000 secret.tif
  # The program runs as nobody, so it must be somewhere nobody may execute it from.
  install -m 755 "$bin" /tmp/veldmark
  program[${#program[@]} - 1]=/tmp/veldmark
  set +e
  setpriv --reuid=65534 --regid=65534 --clear-groups "${program[@]}" a.png secret.tif b.jpg \
    >"$work/out" 2>"$work/err"
  status=$?
  set -e
  expect_status 0
  {
    png_block a.png
    block secret.tif N/A N/A N/A N/A "open secret.tif: Permission denied"
    jpeg_block b.jpg
  } >expected
  expect_report expected "the unreadable file's block or its neighbours are wrong"
  grep -qx '\[2/3\] Processed secret.tif' out || fail "no progress line for the unreadable file"
  grep -q '3 image(s) written to' out || fail "the run did not reach its summary"
  expect_in_flight "a file that cannot be opened"
}

scenario_killed() {
  make_png a.png
  make_jpeg b.jpg
  mkfifo x.tif
  make_tiff c.tif
  "${program[@]}" a.png b.jpg x.tif c.tif >out 2>err &
  local pid=$!
  # Opening the FIFO blocks until a writer comes, which never happens. A FIFO is never read
  # ahead: with files in flight too, the main thread opens it at its turn.
  local waited=0
  until grep -q '^\[2/4\]' out && [[ $(cat /proc/$pid/task/*/wchan 2>/dev/null) =~ fifo|partner ]]; do
    ((waited++ < 200)) || { kill -KILL $pid; fail "the run never reached the FIFO"; }
    sleep 0.05
  done
  kill -KILL $pid
  wait $pid 2>/dev/null && status=0 || status=$?
  [[ $status == 137 ]] || fail "exit status $status after SIGKILL"
  {
    png_block a.png
    jpeg_block b.jpg
  } >expected
  expect_report expected "the blocks written before the kill are not complete"
  expect_in_flight "killed while waiting on a FIFO"
}

scenario_many() {
  make_png a.png
  run a.png
  expect_status 0
  local single=$rss

  local -a same=() distinct=()
  for ((i = 0; i < 10000; i++)); do same+=(a.png); done
  run "${same[@]}"
  expect_status 0
  grep -q 'Metadata for 10000 image(s) written to /tmp/veldmarkmetadata.txt$' out ||
    fail "no summary for 10,000 paths"
  [[ $(grep -c '^\[[0-9]*/10000\] Processed a.png$' out) == 10000 ]] ||
    fail "progress lines missing"
  for ((i = 0; i < 10000; i++)); do png_block a.png; done >expected
  expect_report expected "the report of the same file 10,000 times is wrong"
  expect_rss_within "$single" 4096 "the same file 10,000 times"
  expect_in_flight "the same file 10,000 times"

  mkdir d
  local -a kinds=(png jpeg tiff) ext=(png jpg tif)
  for ((i = 0; i < 10000; i++)); do
    local k=$((i % 3)) path=d/$i.${ext[i % 3]}
    "make_${kinds[k]}" "$path"
    "${kinds[k]}_block" "$path"
    distinct+=("$path")
  done >expected
  run "${distinct[@]}"
  expect_status 0
  expect_report expected "the report of 10,000 distinct files is wrong"
  expect_rss_within "$single" 4096 "10,000 distinct files"
  expect_in_flight "10,000 distinct files"
}

scenario_huge() {
  huge_dir=$(mktemp -d "$scratch/huge.XXXXXX")
  trap 'rm -rf "$huge_dir"' EXIT
  local dir=$huge_dir
  local G4=4294967296

  # A TIFF whose width is the first of 2,147,483,608 SHORTs that fill the file from offset 80
  # to its end, whose pixel scale claims 4 GiB of DOUBLEs from there (more than the file
  # holds), whose tie point claims 32 GiB, and whose second tie point lies in the last 48
  # bytes, above every 32-bit signed offset.
  local tif=$dir/list.tif
  truncate -s $G4 "$tif"
  poke "$tif" 0 'II*\x00\x08\x00\x00\x00\x05\x00'
  poke "$tif" 10 '\x00\x01\x03\x00\xd8\xff\xff\x7f\x50\x00\x00\x00'
  poke "$tif" 22 '\x01\x01\x04\x00\x01\x00\x00\x00\xc8\x00\x00\x00'
  poke "$tif" 34 '\x0e\x83\x0c\x00\x00\x00\x00\x20\x50\x00\x00\x00'
  poke "$tif" 46 '\x82\x84\x0c\x00\xff\xff\xff\xff\x50\x00\x00\x00'
  poke "$tif" 58 '\x82\x84\x0c\x00\x06\x00\x00\x00\xd0\xff\xff\xff'
  poke "$tif" 80 '\x2c\x01'
  poke "$tif" $((G4 - 24)) '\x00\x00\x00\x00\x40\xe6\x1a\x41\x00\x00\x00\x00\xcc\x9e\x4c\x41'

  # A TIFF whose only directory sits 256 bytes before the 4 GiB mark.
  local far=$dir/far.tif
  truncate -s $G4 "$far"
  poke "$far" 0 'MM\x00*\xff\xff\xff\x00'
  poke "$far" $((G4 - 256)) '\x00\x02'
  poke "$far" $((G4 - 254)) '\x01\x00\x00\x04\x00\x00\x00\x01\x00\x00\x1b\x58'
  poke "$far" $((G4 - 242)) '\x01\x01\x00\x04\x00\x00\x00\x01\x00\x00\x13\x88'

  # PNGs whose IHDR claims 4 GiB - 16 bytes: one file holds them all, one lacks the last.
  local fits=$dir/fits.png short=$dir/short.png
  truncate -s $G4 "$fits"
  truncate -s $((G4 - 1)) "$short"
  for f in "$fits" "$short"; do
    poke "$f" 0 '\x89PNG\r\n\x1a\n\xff\xff\xff\xf0IHDR\x00\x00\x03\xe8\x00\x00\x07\xd0'
  done

  # A JPEG without a start-of-image marker: 4 GiB of nothing but a frame header in its last
  # ten bytes, which only a scan of the whole file finds.
  local last=$dir/last.jpg
  truncate -s $G4 "$last"
  poke "$last" $((G4 - 10)) '\xff\xc0\x00\x11\x08\x01\xe0\x02\x80\x00'

  if [[ -n $slowfs ]]; then
    program=("${program[@]/#SLOWFS_DIR=*/SLOWFS_DIR=$dir}")
  fi
  run "$tif" "$far" "$fits" "$short" "$last"
  expect_status 0
  {
    block "$tif" "0.000000 0.000000 0.000000 440720.000000 3751320.000000 0.000000" N/A 300 200
    block "$far" N/A N/A 7000 5000
    block "$fits" N/A N/A 1000 2000
    block "$short" N/A N/A N/A N/A "unexpected EOF"
    block "$last" N/A N/A 640 480
  } >expected
  expect_report expected "a file with a huge claim got the wrong record"
  expect_rss_within 0 16384 "4 GiB claims"
  expect_in_flight "4 GiB claims"
}

case $scenario in
  unreadable | killed | many | huge) "scenario_$scenario" ;;
  *) fail "unknown scenario $scenario" ;;
esac
echo "PASS: $scenario"
