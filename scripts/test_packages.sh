#!/usr/bin/env bash
# Checks what the packages hold: the .deb built by CPack, what `cmake --install` lays into a
# DESTDIR, and, where a MinGW-w64 cross compiler is at hand, the Windows ZIP. Each must hold
# exactly the expected files: a missing one fails, and so does any extra.
#
# Usage: scripts/test_packages.sh [BUILD_DIR]   (default: build-packages; the Windows build
# goes to BUILD_DIR-win)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/ensure_packages.sh
# dpkg-dev brings dpkg-shlibdeps, with which CPack works out the .deb's dependencies through
# `file`. The Windows ZIP is checked only where the MinGW-w64 compiler is installed.
ensure_packages g++ cmake make dpkg-dev file unzip

build=$(realpath -m "${1:-build-packages}")
passed=0 failed=0 skipped=0
# While $absent says why a package is not there, its checks still run, on empty values, and
# each is counted as failed (or as skipped where $absent_counts says so), never passed: the
# total stays the same however a run goes.
absent= absent_counts=failed
pass() {
  if [[ -n $absent ]]; then not_checked "$1"; return; fi
  echo "  ok: $1"
  passed=$((passed + 1))
}
# fail NAME [DETAIL]
fail() {
  if [[ -n $absent ]]; then not_checked "$1"; return; fi
  echo "  FAILED: $1${2:+: $2}" >&2
  failed=$((failed + 1))
}
not_checked() {
  if [[ $absent_counts == skipped ]]; then
    echo "  skipped: $1 ($absent)"
    skipped=$((skipped + 1))
  else
    echo "  FAILED: $1 (not checked: $absent)" >&2
    failed=$((failed + 1))
  fi
}

# same NAME EXPECTED ACTUAL: passes when the two sorted listings are equal, else shows both.
same() {
  if [[ -n $absent ]]; then
    not_checked "$1"
  elif [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1"
    diff <(echo "$2") <(echo "$3") | sed 's/^/    /' >&2 || true
  fi
}

# Files a Linux install holds, relative to the prefix.
linux_files=$'bin/veldmark\nshare/doc/veldmark/copyright\nshare/man/man1/veldmark.1.gz'

echo "== native build in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null

echo "== .deb"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >"$build/cpack.log" 2>&1) || cat "$build/cpack.log" >&2
debs=$(shopt -s nullglob && printf '%s\n' "$build"/packages/*.deb)
deb= listing= files= stray=
unpacked=$build/packages/unpacked
if [[ -n $debs && $debs != *$'\n'* ]]; then
  deb=$debs
  pass "cpack built $(basename "$deb")"
  listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $NF }')
  files=$(awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $2); print $2 }' <<<"$listing" | sort)
  # Every directory in it must lead to one of those files.
  stray=$(awk '$1 ~ /^d/ { print $2 }' <<<"$listing" | while read -r d; do
    [[ $d == ./ || $d == ./usr/ ]] && continue
    [[ $d == ./usr/* ]] && grep -qF "${d#./usr/}" <<<"$linux_files" || echo "$d"
  done)
  dpkg-deb -x "$deb" "$unpacked"
else
  fail "cpack built ${debs:+these .deb files, not one: }${debs:-no .deb}"
  absent="no .deb was built"
fi

same "the .deb holds the program, the man page and the copyright, nothing else" \
  "$linux_files" "$files"
same "the .deb holds no stray directory" "" "$stray"
same "the program is installed executable" "-rwxr-xr-x" \
  "$(awk '$2 == "./usr/bin/veldmark" { print $1 }' <<<"$listing")"

field() { [[ -z $deb ]] || dpkg-deb -f "$deb" "$1"; }
same "package name and version" "veldmark 1.0.0" "$(field Package) $(field Version)"
same "section" "utils" "$(field Section)"
same "architecture" "$(dpkg --print-architecture)" "$(field Architecture)"
[[ -n $(field Maintainer) ]] && pass "maintainer: $(field Maintainer)" || fail "maintainer" "none"
[[ -n $(field Description) ]] && pass "description present" || fail "description present" "none"
# Only the C and C++ runtimes may be needed at run time.
deps=$(field Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g; /^$/d' | sort)
unexpected=$(grep -vxE 'libc6|libstdc\+\+6|libgcc-s1' <<<"$deps" || true)
same "depends on the C and C++ runtimes alone ($(field Depends))" "" "$unexpected"

# "-b" without paths stops before the report, so this touches nothing in /tmp.
set +e
out=$("$unpacked/usr/bin/veldmark" -b 2>&1)
status=$?
set -e
[[ $status == 1 && $out == *"Veldmark v1.0.0"*"Usage: veldmark.exe -b <imagefile>"* ]] &&
  pass "the packaged program runs" ||
  fail "the packaged program runs" "status $status, output: $out"
gzip -t "$unpacked/usr/share/man/man1/veldmark.1.gz" 2>/dev/null &&
  zcat "$unpacked/usr/share/man/man1/veldmark.1.gz" | grep -q '^\.TH VELDMARK 1' &&
  pass "the man page is a gzipped veldmark(1)" || fail "the man page is a gzipped veldmark(1)"
cmp -s LICENSE "$unpacked/usr/share/doc/veldmark/copyright" &&
  pass "the copyright file is the licence" || fail "the copyright file is the licence"
# The packaged program, stripped as it ships, is still the hardened build it was made from.
ensure_packages devscripts binutils python3
if [[ -n $absent ]]; then
  not_checked "the packaged program is hardened"
elif bash scripts/check_hardening.sh "$unpacked/usr/bin/veldmark" "$build" | sed 's/^/    /'; then
  pass "the packaged program is hardened"
else
  fail "the packaged program is hardened" "see scripts/check_hardening.sh's output above"
fi

absent=

echo "== cmake --install into a DESTDIR"
dest=$build/destdir
rm -rf "$dest"
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
same "the install holds the program, the man page and the copyright, nothing else" \
  "$linux_files" "$(cd "$dest/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)"
[[ -x $dest/usr/bin/veldmark ]] && pass "the installed program is executable" ||
  fail "the installed program is not executable"

echo "== Windows ZIP"
toolchain=cmake/mingw-w64.cmake
if [[ -f $build-win/CMakeCache.txt ]]; then
  windows=yes
elif ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  windows="no MinGW-w64 compiler and no Windows build in $build-win"
elif [[ ! -f $toolchain ]]; then
  windows="$toolchain is missing"
else
  cmake -S . -B "$build-win" -DCMAKE_TOOLCHAIN_FILE="$src/$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=OFF >/dev/null
  windows=yes
fi
zip= top= entries=
if [[ $windows != yes ]]; then
  # Optional by design: the ZIP needs the cross compiler, which only the Windows stage installs.
  absent=$windows absent_counts=skipped
  not_checked "cpack built the ZIP"
else
  cmake --build "$build-win" -j2 --target veldmark >/dev/null
  rm -rf "$build-win/packages"
  (cd "$build-win" && cpack -G ZIP -B "$build-win/packages" >"$build-win/cpack.log" 2>&1) ||
    cat "$build-win/cpack.log" >&2
  zips=$(shopt -s nullglob && printf '%s\n' "$build-win"/packages/*.zip)
  if [[ -n $zips && $zips != *$'\n'* ]]; then
    zip=$zips
    top=$(basename "$zip" .zip)
    pass "cpack built $top.zip"
    # The archive's files, each under the one top folder named like the archive.
    entries=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
  else
    fail "cpack built ${zips:+these ZIP files, not one: }${zips:-no ZIP}"
    absent="no ZIP was built"
  fi
fi
same "the ZIP holds veldmark.exe, README.md and LICENSE, nothing else" \
  "$(printf '%s\n' "$top/LICENSE" "$top/README.md" "$top/veldmark.exe")" "$entries"
[[ -n $zip && $(unzip -p "$zip" "$top/veldmark.exe" | head -c 2) == MZ ]] &&
  pass "veldmark.exe is a Windows executable" || fail "veldmark.exe is a Windows executable"
[[ -n $zip ]] && unzip -p "$zip" "$top/LICENSE" | cmp -s - LICENSE &&
  pass "the ZIP's LICENSE is the licence" || fail "the ZIP's LICENSE is the licence"
absent= absent_counts=failed

# --- Builds that repeat -----------------------------------------------------------------------
# Two clean builds of this commit must give the same bytes: the programs, the .deb, the ZIP and
# their SHA256SUMS. The second builds a copy of the sources in another folder, later, 14 hours
# ahead of UTC, under another umask, and with SOURCE_DATE_EPOCH set here rather than found by
# the build in git. The packages must also be dated at the commit and list their members in
# order, and SHA256SUMS must match them.
check_repeatable_builds() {
  local root=$build-repeat epoch
  epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    { fail "no git commit here to date the packages"; return; }
  echo "== two clean builds of commit $(git -C "$src" log -1 --format=%h) in $root"
  rm -rf "$root"
  mkdir -p "$root/source-copy"
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$root/source-copy" -xf -

  # build SOURCE OUT [CMAKE_ARG...]: a clean build and its packages in OUT/packages.
  build() {
    local source=$1 out=$2
    shift 2
    cmake -S "$source" -B "$out" -DCMAKE_BUILD_TYPE=Release -DVELDMARK_TESTS=OFF "$@" \
      >"$out.log" 2>&1 && cmake --build "$out" -j2 >>"$out.log" 2>&1 &&
      (cd "$out" && cpack -B "$out/packages" >>"$out.log" 2>&1) ||
      { echo "    build in $out failed:" >&2; tail -n 20 "$out.log" | sed 's/^/    /' >&2; }
  }
  # compare WHAT NAME: NAME (a path under each build) must be there and the same in both.
  compare() {
    local a=$one/$2 b=$two/$2
    if [[ ! -f $a || ! -f $b ]]; then
      fail "$1: missing in a build ($2)"
    elif cmp -s "$a" "$b"; then
      pass "$1 is the same in both builds: sha256 $(sha256sum "$a" | cut -d' ' -f1)"
    else
      fail "$1 differs between the builds ($2)"
    fi
  }
  # dated_in_order WHAT TIME "NAME MTIME"...: the members in the archive's order, each at TIME.
  dated_in_order() {
    local what=$1 time=$2 listing=$3
    [[ -n $listing ]] || { fail "$what: no members could be listed"; return; }
    same "$what: members in order" "$(cut -d' ' -f1 <<<"$listing" | LC_ALL=C sort)" \
      "$(cut -d' ' -f1 <<<"$listing")"
    same "$what: every member dated at the commit" "$time" \
      "$(cut -d' ' -f2 <<<"$listing" | sort -u)"
  }
  # sums_match DIR: SHA256SUMS there names every package and matches it.
  sums_match() {
    local names
    names=$(find "$1" -maxdepth 1 \( -name '*.deb' -o -name '*.zip' \) -printf '%f\n' | sort)
    same "SHA256SUMS names the packages" "$names" "$(cut -d' ' -f3 "$1/SHA256SUMS" 2>/dev/null)"
    (cd "$1" && sha256sum --quiet -c SHA256SUMS) && pass "sha256sum -c SHA256SUMS" ||
      fail "the packages do not match their SHA256SUMS"
  }

  local one=$root/a two=$root/second-clean-build packages deb zip
  build "$src" "$one"
  (export SOURCE_DATE_EPOCH=$epoch TZ=KIR-14; umask 0002
   build "$root/source-copy" "$two")
  compare "the program" veldmark
  packages=("$one"/packages/*.deb)
  deb=${packages[0]##*/}
  compare "the .deb" "packages/$deb"
  compare "the .deb's SHA256SUMS" packages/SHA256SUMS
  if [[ -f $one/packages/$deb ]]; then
    sums_match "$one/packages"
    local unpacked=$one/packages/members
    mkdir -p "$unpacked"
    (cd "$unpacked" && ar xo "$one/packages/$deb")
    # ar's members keep their own order (debian-binary, control, data): only their dates count.
    same "the .deb's ar members dated at the commit" "$epoch" \
      "$(cd "$unpacked" && stat -c %Y -- * | sort -u)"
    local part
    for part in control data; do
      dated_in_order "the .deb's $part.tar" "$epoch" "$(tar --full-time -tvzf "$unpacked/$part.tar.gz" |
        awk '{ print $6, $4 "T" $5 }' | while read -r name when; do
          echo "$name $(date -u -d "${when}Z" +%s)"; done)"
    done
  fi

  if [[ $windows != yes ]]; then
    echo "  skipped: Windows builds ($windows)"
    skipped=$((skipped + 1))
    return
  fi
  ensure_packages python3
  build "$src" "$one-win" -DCMAKE_TOOLCHAIN_FILE="$src/$toolchain"
  (export SOURCE_DATE_EPOCH=$epoch TZ=KIR-14; umask 0002
   build "$root/source-copy" "$two-win" -DCMAKE_TOOLCHAIN_FILE="$root/source-copy/$toolchain")
  one=$one-win two=$two-win
  compare "veldmark.exe" veldmark.exe
  packages=("$one"/packages/*.zip)
  zip=${packages[0]##*/}
  compare "the ZIP" "packages/$zip"
  compare "the ZIP's SHA256SUMS" packages/SHA256SUMS
  if [[ -f $one/packages/$zip ]]; then
    sums_match "$one/packages"
    # zipinfo -T gives each member's date as yyyymmdd.hhmmss, read here as UTC; a ZIP counts
    # time in steps of 2 seconds.
    dated_in_order "the ZIP" "$((epoch / 2 * 2))" "$(zipinfo -T "$one/packages/$zip" |
      awk 'NF == 8 && $1 ~ /^[-dl][-rwxsStT]+$/ { print $8, $7 }' |
      while read -r name when; do
        echo "$name $(date -u -d "${when:0:8} ${when:9:2}:${when:11:2}:${when:13:2}Z" +%s)"
      done)"
  fi
}
check_repeatable_builds

echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
