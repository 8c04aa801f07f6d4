#!/usr/bin/env bash
# Checks a release as scripts/release.sh makes it: the .deb, the Windows ZIP and the one
# SHA256SUMS beside them, and what `cmake --install` lays into a DESTDIR. Each package must
# hold exactly the expected files: a missing one fails, and so does any extra. lintian must
# find no error and no warning in the .deb. A second release, made elsewhere and otherwise,
# must give the same bytes.
#
# Usage: scripts/test_packages.sh [BUILD_DIR]   (default: build-packages)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/ensure_packages.sh
# release.sh installs what the builds need, the MinGW-w64 compiler among it; these serve the
# checks.
ensure_packages dpkg-dev unzip lintian python3 binutils

build=$(realpath -m "${1:-build-packages}")
passed=0 failed=0
# While $absent says why a package is not there, its checks still run, on empty values, and
# each is counted as failed, never passed: the total stays the same however a run goes.
absent=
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
  echo "  FAILED: $1 (not checked: $absent)" >&2
  failed=$((failed + 1))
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

# release SOURCE OUT: SOURCE's release step, making its packages in OUT; its output in OUT.log.
release() {
  rm -rf "$2"
  bash "$1/scripts/release.sh" "$2" >"$2.log" 2>&1 ||
    { echo "    the release in $2 failed:" && tail -n 20 "$2.log" | sed 's/^/    /'; } >&2
}

# the_one PATTERN: the one file matching PATTERN, or nothing (with $why saying what was there).
the_one() {
  local found
  found=$(shopt -s nullglob && printf '%s\n' $1)
  if [[ -n $found && $found != *$'\n'* ]]; then
    echo "$found"
  else
    echo "${found:+more than one: }${found:-none}" | tr '\n' ' ' >"$build/why"
  fi
}

# Files a Linux install holds, relative to the prefix.
linux_files=$'bin/veldmark\nshare/doc/veldmark/changelog.gz\nshare/doc/veldmark/copyright
share/man/man1/veldmark.1.gz'
banner="Veldmark v1.0.0 - Copyright (c) 2026 Orterra. Licensed under the MIT License."
mkdir -p "$build"
rel=$build/release
echo "== release in $rel (scripts/release.sh; log: $rel.log)"
release "$src" "$rel"

echo "== .deb"
deb=$(the_one "$rel/*.deb")
listing= files= stray=
unpacked=$build/unpacked
rm -rf "$unpacked"
if [[ -n $deb ]]; then
  pass "the release holds $(basename "$deb")"
  listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $NF }')
  files=$(awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $2); print $2 }' <<<"$listing" | sort)
  # Every directory in it must lead to one of those files.
  stray=$(awk '$1 ~ /^d/ { print $2 }' <<<"$listing" | while read -r d; do
    [[ $d == ./ || $d == ./usr/ ]] && continue
    [[ $d == ./usr/* ]] && grep -qF "${d#./usr/}" <<<"$linux_files" || echo "$d"
  done)
  dpkg-deb -x "$deb" "$unpacked"
else
  fail "the release holds one .deb" "$(cat "$build/why")"
  absent="no .deb was made"
fi

same "the .deb holds the program, the man page, the changelog and the copyright, nothing else" \
  "$linux_files" "$files"
same "the .deb holds no stray directory" "" "$stray"
same "the program is installed executable" "-rwxr-xr-x" \
  "$(awk '$2 == "./usr/bin/veldmark" { print $1 }' <<<"$listing")"

field() { [[ -z $deb ]] || dpkg-deb -f "$deb" "$1"; }
same "package name and version" "veldmark 1.0.0" "$(field Package) $(field Version)"
same "section" "utils" "$(field Section)"
same "architecture" "$(dpkg --print-architecture)" "$(field Architecture)"
same "maintainer" "Orterra <packages@orterra.example>" "$(field Maintainer)"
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
[[ $status == 1 && $out == "$banner"$'\n'*"Usage: veldmark.exe -b <imagefile>"* ]] &&
  pass "the packaged program runs" ||
  fail "the packaged program runs" "status $status, output: $out"
# Stripped the way Debian's tools strip: no symbols, no compiler version strings (.comment), no
# bare .note; the build ID stays.
same "the packaged program is stripped of .symtab, .comment and .note, not of its build ID" \
  ".note.gnu.build-id" "$([[ -z $deb ]] || readelf -SW "$unpacked/usr/bin/veldmark" |
    sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p' | grep -xE '\.(symtab|comment|note|note\.gnu\.build-id)')"
gzip -t "$unpacked/usr/share/man/man1/veldmark.1.gz" 2>/dev/null &&
  zcat "$unpacked/usr/share/man/man1/veldmark.1.gz" | grep -q '^\.TH VELDMARK 1' &&
  pass "the man page is a gzipped veldmark(1)" || fail "the man page is a gzipped veldmark(1)"
# The changelog's newest entry must be the version packaged, or it tells of another release.
changelog=$unpacked/usr/share/doc/veldmark/changelog.gz
same "the changelog is gzipped and its newest entry is this version" \
  "veldmark ($(field Version))" \
  "$(gzip -t "$changelog" 2>/dev/null && zcat "$changelog" | head -n 1 | cut -d' ' -f1-2)"
cmp -s LICENSE "$unpacked/usr/share/doc/veldmark/copyright" &&
  pass "the copyright file is the licence" || fail "the copyright file is the licence"
# The packaged program, stripped as it ships, is still the hardened build it was made from.
ensure_packages devscripts binutils python3
if [[ -n $absent ]]; then
  not_checked "the packaged program is hardened"
elif bash scripts/check_hardening.sh "$unpacked/usr/bin/veldmark" "$rel/build/linux" | sed 's/^/    /'; then
  pass "the packaged program is hardened"
else
  fail "the packaged program is hardened" "see scripts/check_hardening.sh's output above"
fi

echo "== lintian"
if [[ -n $deb ]]; then
  # Everything lintian says is shown; E: and W: lines fail, I: and P: lines are for reading.
  set +e
  lint=$(lintian --display-info --pedantic "$deb" 2>&1)
  status=$?
  set -e
  sed 's/^/    | /' <<<"$lint"
  ((status == 0 || status == 2)) && pass "lintian ran" || fail "lintian ran" "status $status"
  same "lintian reports no error and no warning" "" "$(grep -E '^[EW]: ' <<<"$lint" || true)"
else
  fail "lintian ran"
  fail "lintian reports no error and no warning"
fi

absent=

echo "== cmake --install into a DESTDIR"
dest=$build/destdir
rm -rf "$dest"
if DESTDIR=$dest cmake --install "$rel/build/linux" --prefix /usr >/dev/null; then
  same "the install holds the program, the man page, the changelog and the copyright, nothing else" \
    "$linux_files" "$(cd "$dest/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)"
else
  fail "cmake --install into a DESTDIR"
fi
[[ -x $dest/usr/bin/veldmark ]] && pass "the installed program is executable" ||
  fail "the installed program is executable"

echo "== Windows ZIP"
zip=$(the_one "$rel/*.zip")
top= entries=
if [[ -n $zip ]]; then
  top=$(basename "$zip" .zip)
  pass "the release holds $top.zip"
  # The archive's files, each under the one top folder named like the archive.
  entries=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
else
  fail "the release holds one ZIP" "$(cat "$build/why")"
  absent="no ZIP was made"
fi
same "the ZIP holds veldmark.exe, README.txt and LICENSE, nothing else" \
  "$(printf '%s\n' "$top/LICENSE" "$top/README.txt" "$top/veldmark.exe")" "$entries"
[[ -n $zip && $(unzip -p "$zip" "$top/veldmark.exe" | head -c 2) == MZ ]] &&
  pass "veldmark.exe is a Windows executable" || fail "veldmark.exe is a Windows executable"
[[ -n $zip ]] && unzip -p "$zip" "$top/LICENSE" | cmp -s - LICENSE &&
  pass "the ZIP's LICENSE is the licence" || fail "the ZIP's LICENSE is the licence"
# Notepad on older Windows shows a file with bare LF line ends as one long line.
[[ -n $zip ]] && unzip -p "$zip" "$top/README.txt" | python3 -c '
import sys
text = sys.stdin.buffer.read()
sys.exit(not text.endswith(b"\r\n") or text.count(b"\n") != text.count(b"\r\n"))' &&
  pass "README.txt ends every line with CR LF" || fail "README.txt ends every line with CR LF"
absent=

echo "== SHA256SUMS"
# One list for the release, naming both packages, checked the way a user checks a download:
# in the release folder, and beside a single package downloaded alone.
same "SHA256SUMS names the .deb and the ZIP" \
  "$(printf '%s\n' "${deb##*/}" "${zip##*/}")" "$(cut -d' ' -f3 "$rel/SHA256SUMS" 2>/dev/null)"
(cd "$rel" && sha256sum --quiet -c --ignore-missing SHA256SUMS) &&
  pass "sha256sum -c --ignore-missing SHA256SUMS in $rel" || fail "sha256sum -c in $rel"
alone=$build/one-download
rm -rf "$alone"
mkdir -p "$alone"
[[ -n $deb ]] && cp "$deb" "$alone/" && cp "$rel/SHA256SUMS" "$alone/" &&
  (cd "$alone" && sha256sum --quiet -c --ignore-missing SHA256SUMS) &&
  pass "sha256sum -c --ignore-missing SHA256SUMS beside the .deb alone" ||
  fail "sha256sum -c --ignore-missing SHA256SUMS beside the .deb alone"
sums=$(find "$rel" -name SHA256SUMS -o -name '*.sha256' | sort)
same "one SHA256SUMS in the release, and none made by cpack" "$rel/SHA256SUMS" "$sums"

# --- Builds that repeat -----------------------------------------------------------------------
# Two clean releases of this commit must give the same bytes: the programs, the .deb, the ZIP and
# SHA256SUMS. The second builds a copy of the sources in another folder, later, 14 hours ahead
# of UTC, under another umask, and with SOURCE_DATE_EPOCH set here rather than found by the
# build in git. The packages must also be dated at the commit and list their members in order.
check_repeatable_builds() {
  local root=$build-repeat epoch
  epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    { fail "no git commit here to date the packages"; return; }
  echo "== a second clean release of commit $(git -C "$src" log -1 --format=%h) in $root"
  rm -rf "$root"
  mkdir -p "$root/source-copy"
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$root/source-copy" -xf -
  local one=$rel two=$root/second-clean-release
  (export SOURCE_DATE_EPOCH=$epoch TZ=KIR-14; umask 0002
   release "$root/source-copy" "$two")

  # compare WHAT NAME: NAME (a path under each release) must be there and the same in both.
  compare() {
    local a=$one/$2 b=$two/$2
    if [[ ! -f $a || ! -f $b ]]; then
      fail "$1: missing in a release ($2)"
    elif cmp -s "$a" "$b"; then
      pass "$1 is the same in both: sha256 $(sha256sum "$a" | cut -d' ' -f1)"
    else
      fail "$1 differs between the releases ($2)"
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

  compare "the program" build/linux/veldmark
  compare "veldmark.exe" build/windows/veldmark.exe
  compare "the .deb" "${deb##*/}"
  compare "the ZIP" "${zip##*/}"
  compare "SHA256SUMS" SHA256SUMS

  if [[ -f $deb ]]; then
    local members=$build/deb-members part
    rm -rf "$members"
    mkdir -p "$members"
    (cd "$members" && ar xo "$deb")
    # ar's members keep their own order (debian-binary, control, data): only their dates count.
    same "the .deb's ar members dated at the commit" "$epoch" \
      "$(cd "$members" && stat -c %Y -- * | sort -u)"
    for part in control data; do
      dated_in_order "the .deb's $part.tar" "$epoch" "$(tar --full-time -tvzf "$members/$part.tar.gz" |
        awk '{ print $6, $4 "T" $5 }' | while read -r name when; do
          echo "$name $(date -u -d "${when}Z" +%s)"; done)"
    done
  else
    fail "the .deb's members dated in order" "no .deb"
  fi
  if [[ -f $zip ]]; then
    # zipinfo -T gives each member's date as yyyymmdd.hhmmss, read here as UTC; a ZIP counts
    # time in steps of 2 seconds.
    dated_in_order "the ZIP" "$((epoch / 2 * 2))" "$(zipinfo -T "$zip" |
      awk 'NF == 8 && $1 ~ /^[-dl][-rwxsStT]+$/ { print $8, $7 }' |
      while read -r name when; do
        echo "$name $(date -u -d "${when:0:8} ${when:9:2}:${when:11:2}:${when:13:2}Z" +%s)"
      done)"
  else
    fail "the ZIP's members dated in order" "no ZIP"
  fi
}
check_repeatable_builds

echo "$passed passed, $failed failed"
((failed == 0))
