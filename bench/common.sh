# Sourced by the benchmark's modes: the Release build, the batch of corpus copies, and the
# helpers that read hyperfine's figures and judge them against a goal.

# die MESSAGE: the bench cannot run (exit status 2, apart from a missed goal's 1).
die() { echo "bench/run: $*" >&2; exit 2; }

# release_build SRC BUILD: a Release veldmark and the sequential floor (bench/floor.c) in BUILD.
release_build() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=OFF >/dev/null
  cmake --build "$2" -j2 --target veldmark >/dev/null
  cc -O2 -o "$2/floor" "$1/bench/floor.c"
}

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
