#!/bin/bash
# Drives the real file-open dialog under a virtual X server: cancelling it must leave
# everything untouched, and a file picked in it must be processed like a command-line path.
# Runs in a private mount namespace with its own /tmp so the machine's report is never touched.
# Usage: dialog_test.sh <path of veldmark> [<slow-storage library>]. Installs the X tools it
# drives when they are missing; exits 77 (skipped) without root.
# With the library (tests/slowfs) and VELDMARK_JOBS set, the runs' files are slow (400 us per
# open and status query, preloaded into the program), so that the run given several files
# reads them ahead; that run must show worker threads in the library's log.
set -u

veldmark=$(realpath "$1")
# The build's version, from the header CMake wrote beside the program; the rest of the banner is
# spelt out below.
version=$(sed -n 's/^#define VELDMARK_VERSION "\(.*\)"$/\1/p' \
  "$(dirname "$veldmark")/generated/app/version.h" 2>/dev/null)
slowfs=${2:+$(realpath "$2")}
title="Select one or more image files"
report=/tmp/veldmarkmetadata.txt
scripts="$(dirname "$(realpath "$0")")/../../scripts"

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: a private /tmp needs root"
  exit 77
fi
[ -n "$version" ] || {
  echo "FAIL: no version in $(dirname "$veldmark")/generated/app/version.h" >&2
  exit 1
}
source "$scripts/ensure_packages.sh"
ensure_packages xvfb xdotool zenity || {
  echo "FAIL: the X tools the test drives cannot be installed" >&2
  exit 1
}

if [ -z "${VELDMARK_DIALOG_TEST_INSIDE:-}" ]; then
  VELDMARK_DIALOG_TEST_INSIDE=1 exec unshare -m --propagation private "$BASH" "$0" "$@"
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

source "$scripts/private_tmp.sh"
source "$scripts/xvfb.sh"
private_tmp mode=1777 "$veldmark" "$(realpath "$0")" ${slowfs:+"$slowfs"} ||
  fail "cannot mount a private /tmp"
work=/tmp/work
results=/tmp/results
mkdir "$work" "$results"

# The program's runs go through "${program[@]}": the program itself, or with slow files.
program=("$veldmark")
if [ -n "$slowfs" ]; then
  [ -n "${VELDMARK_JOBS:-}" ] || fail "slow files without VELDMARK_JOBS would test nothing more"
  program=(env LD_PRELOAD="$slowfs" SLOWFS_DIR="$work" SLOWFS_DELAY_US=400
    SLOWFS_LOG="$results/slowfs" "$veldmark")
fi

xvfb_pid=
run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

# Every program of the test (xdotool, the dialog) talks to this server alone.
start_xvfb "$results" -screen 0 1024x768x24 || fail "no X server"
echo "X server on $DISPLAY"
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 # no accessibility bus here; spares the dialog a slow lookup

# Starts veldmark without arguments in the background; its streams and status land in
# $results/{out,err,rc}.
start_run() {
  rm -f "$results/out" "$results/err" "$results/rc"
  (
    cd "$work" || exit 1
    "${program[@]}" >"$results/out" 2>"$results/err"
    echo $? >"$results/rc"
  ) &
  run_pid=$!
}

run_ended() { ! kill -0 "$run_pid" 2>/dev/null; }

# Waits up to $1 tenths of a second for the run to end.
wait_run() {
  for _ in $(seq "$1"); do
    run_ended && return 0
    sleep 0.1
  done
  run_ended
}

# Prints the id of the dialog's window once it is on screen; fails after 30 s.
find_dialog() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    run_ended && fail "veldmark ended before its dialog appeared: $(cat "$results/err")"
    sleep 0.1
  done
  fail "no window titled '$title' appeared"
}

# expect_file <name> <file> <expected bytes given as printf format>
# Replaces what the chooser's location field holds with $2 and presses Return.
type_location() {
  xdotool windowfocus --sync "$1" 2>/dev/null
  xdotool key ctrl+l
  sleep 0.5
  xdotool key ctrl+a
  xdotool type --delay 60 "$2"
  sleep 0.5
  xdotool key Return
}

expect_file() {
  printf "$3" >"$results/expected"
  if ! cmp -s "$results/expected" "$2"; then
    echo "--- expected $1:"
    cat -A "$results/expected"
    echo "--- actual $1:"
    cat -A "$2"
    fail "$1 differs"
  fi
}

banner="Veldmark v$version - Copyright (c) 2026 Orterra. Licensed under the MIT License.\\n"

# A display that does not answer is a failed dialog, not a cancelled one: status 1 and the
# dialog's error, the earlier report kept.
printf 'earlier run\r\n' >"$report"
(cd "$work" && DISPLAY=:65000 "${program[@]}" >"$results/out" 2>"$results/err")
echo $? >"$results/rc"
expect_file "status without a display" "$results/rc" '1\n'
expect_file "stdout without a display" "$results/out" "$banner"
grep -q '^Error opening file dialog: .' "$results/err" && [ "$(wc -l <"$results/err")" = 1 ] ||
  fail "stderr without a display: $(cat "$results/err")"
expect_file "report without a display" "$report" 'earlier run\r\n'

# Cancelled: Escape ends the program at once, status 0, banner only, the earlier report kept.
printf 'earlier run\r\n' >"$report"
start_run
window=$(find_dialog) || exit 1
for _ in 1 2 3; do
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key Escape
  wait_run 50 && break
done
run_ended || fail "Escape did not close the dialog"
expect_file "status of the cancelled run" "$results/rc" '0\n'
expect_file "stdout of the cancelled run" "$results/out" "$banner"
expect_file "stderr of the cancelled run" "$results/err" ''
expect_file "report after the cancelled run" "$report" 'earlier run\r\n'

# Chosen: a path typed into the chooser's location field is processed. The name has a blank,
# which would split in two if the answer went through a shell anywhere.
picked="$work/picked file.txt"
echo 'not an image' >"$picked"
start_run
window=$(find_dialog) || exit 1
# Typing into the location field can lose keys while its completion pops up; start over
# until the dialog takes the path.
for _ in 1 2 3; do
  type_location "$window" "$picked"
  wait_run 50 && break
done
run_ended || fail "the dialog did not accept $picked"
expect_file "status of the chosen run" "$results/rc" '0\n'
expect_file "stdout of the chosen run" "$results/out" \
  "$banner[1/1] Processed picked file.txt\n\n\xe2\x9c\x85 Metadata for 1 image(s) written to $report\n"
expect_file "stderr of the chosen run" "$results/err" ''
expect_file "report after the chosen run" "$report" \
  "$picked\r\nModel Tie Point               : N/A\r\nPixel Scale                   : N/A\r\nImage Width                   : N/A\r\nImage Height                  : N/A\r\nError                         : Unsupported file type (use .tif/.tiff/.jpg/.jpeg/.png)\r\n"

# Several at once: in a folder, select everything the chooser lists. Only the images are
# listed, whatever the case of their extension, and they come back in the dialog's order.
folder="$work/pick"
mkdir "$folder"
for name in "a c.tif" "b.png" "notes.txt" "z.JPG"; do
  echo 'not an image' >"$folder/$name"
done
rm -f "$results/slowfs"
start_run
window=$(find_dialog) || exit 1
for _ in 1 2 3; do
  type_location "$window" "$folder/" # opens the folder and leaves the focus in its file list
  sleep 1
  xdotool key ctrl+a
  sleep 0.5
  xdotool key Return
  wait_run 50 && break
done
run_ended || fail "the dialog did not accept a selection in $folder"
expect_file "status of the multiple run" "$results/rc" '0\n'
expect_file "stdout of the multiple run" "$results/out" \
  "$banner[1/3] Processed a c.tif\n[2/3] Processed b.png\n[3/3] Processed z.JPG\n\n\xe2\x9c\x85 Metadata for 3 image(s) written to $report\n"
expect_file "stderr of the multiple run" "$results/err" ''
# The blocks' values are the readers' business; their path lines must be the chosen files.
grep -a "^$folder/" "$report" >"$results/paths"
expect_file "path lines of the multiple run" "$results/paths" \
  "$folder/a c.tif\r\n$folder/b.png\r\n$folder/z.JPG\r\n"
if [ -n "$slowfs" ]; then
  # The library logs each process it is in, the chooser's too: only the program's lines count.
  workers=$(awk '$3 ~ /^comm=veldmark/ { split($5, kv, "="); if (kv[2] > w) w = kv[2] }
    END { print w + 0 }' "$results/slowfs" 2>/dev/null)
  echo "in flight (several files picked): ${workers:-0} reading threads"
  [ "${workers:-0}" -gt 0 ] || fail "the run given several files read none ahead"
fi

echo "PASS"
