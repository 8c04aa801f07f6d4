# Sourced by scripts/fuzz.sh (campaigns) and scripts/test_hardening.sh (CI's short run), so
# that both fuzz each harness the same way. Needs $root, the source tree.

fuzz_harnesses=(tiff jpeg png report_chain path)

# fuzz_options NAME: sets the array fuzz_opts to the libFuzzer options of that harness, and
# fuzz_env to the environment it fuzzes with (run it as: env "${fuzz_env[@]}" harness ...).
fuzz_options() {
  local name=$1
  fuzz_opts=(-timeout=10)
  fuzz_env=()
  # An input over 4 KiB gets the TIFF harness's re-reads (size hidden, one read failed) on one
  # in 8 such inputs, picked from its bytes: a long value list costs the reader a tenth of a
  # second per read. Replays and the campaign's merge leave it unset and re-read every input.
  [[ $name == tiff ]] && fuzz_env=(VELDMARK_FUZZ_REREAD=8)
  case $name in
    tiff | jpeg | png)
      # The TIFF reader keeps a few 64 KiB windows; longer inputs reach their replacement.
      # A reader may not allocate what a file claims: on inputs this small, no single
      # allocation needs more than 16 MiB.
      fuzz_opts+=(-max_len="$([[ $name == tiff ]] && echo 262144 || echo 65536)"
        -malloc_limit_mb=16 -use_value_profile=1 -dict="$root/tests/fuzz/readers.dict") ;;
    path) fuzz_opts+=(-max_len=4096 -dict="$root/tests/fuzz/path.dict") ;;
    report_chain) fuzz_opts+=(-max_len=4096) ;;
    *) echo "unknown harness: $name (one of: ${fuzz_harnesses[*]})" >&2; return 1 ;;
  esac
}

# fuzz_stage_seeds NAME DIR: fills DIR afresh with the corpus images that the reader would get
# by extension or that hold its format by content (none for the other harnesses).
fuzz_stage_seeds() {
  local name=$1 dir=$2 f ext magic
  rm -rf "$dir"
  mkdir -p "$dir"
  for f in "$root"/tests/corpus/images/*; do
    ext=${f##*.}
    ext=${ext,,}
    magic=$(head -c 4 "$f" | od -An -tx1 | tr -d ' \n')
    case $name in
      tiff) [[ $ext == tif || $ext == tiff || $magic == 49492a00 || $magic == 4d4d002a ]] ;;
      jpeg) [[ $ext == jpg || $ext == jpeg || $magic == ffd8* ]] ;;
      png) [[ $ext == png || $magic == 89504e47 ]] ;;
      *) false ;;
    esac && { ln "$f" "$dir/" 2>/dev/null || cp "$f" "$dir/"; }
  done
  return 0
}

# fuzz_inputs NAME STAGED: the input directories every run starts from, after its own corpus:
# the kept corpus, the staged images, the hand-made seeds and the saved crashers.
fuzz_inputs() {
  local name=$1 staged=$2
  fuzz_dirs=("$root/tests/fuzz/corpus/$name" "$staged" "$root/tests/fuzz/seeds/$name"
    "$root/tests/fuzz/regressions/$name")
}
