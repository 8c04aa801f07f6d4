# Sourced by scripts/test_packages.sh after the release in $rel: the .deb (its files, fields,
# program, man page, menu entry and icons), lintian's verdict, and what `cmake --install` lays
# into a DESTDIR. Leaves $deb for the later parts.

echo "== .deb"
deb=$(the_one "$rel/*.deb")
listing= files= stray=
unpacked=$build/unpacked
rm -rf "$unpacked"
if [[ -n $deb ]]; then
  pass "the release holds $(basename "$deb")"
  listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $NF }')
  files=$(awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $2); print $2 }' <<<"$listing" | LC_ALL=C sort)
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

same "the .deb holds the program, the man page, the changelog, the copyright, the menu entry and its icons, nothing else" \
  "$linux_files" "$files"
same "the .deb holds no stray directory" "" "$stray"
same "the program is installed executable" "-rwxr-xr-x" \
  "$(awk '$2 == "./usr/bin/veldmark" { print $1 }' <<<"$listing")"

field() { [[ -z $deb ]] || dpkg-deb -f "$deb" "$1"; }
same "package name and version" "veldmark $version" "$(field Package) $(field Version)"
same "section" "utils" "$(field Section)"
# The file dialog, which a start from the menu opens, needs one of them.
same "recommends zenity or kdialog" "zenity | kdialog" "$(field Recommends)"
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

# The menu entry: valid, starting the packaged program with the selected files (none from the
# menu), offered for the three image types, with an icon that the theme has at every size.
desktop=$unpacked/usr/share/applications/veldmark.desktop
entry() { [[ -z $deb ]] || sed -n "s/^$1=//p" "$desktop"; }
if [[ -z $absent ]] && out=$(desktop-file-validate "$desktop" 2>&1) && [[ -z $out ]]; then
  pass "desktop-file-validate finds nothing to say on veldmark.desktop"
else
  fail "desktop-file-validate finds nothing to say on veldmark.desktop" "$out"
fi
same "the menu entry runs the packaged program with the selected files" \
  "veldmark %F Application false" "$(entry Exec) $(entry Type) $(entry Terminal)"
same "the menu entry is offered for TIFF, JPEG and PNG" "image/tiff;image/jpeg;image/png;" \
  "$(entry MimeType)"
same "the menu entry's icon is veldmark" "veldmark" "$(entry Icon)"
# Each PNG is as large as its folder says (lintian checks only some of this) and is the drawing
# of resources/make_icon.py.
same "the icons are PNGs of the sizes their folders name" \
  "$(for n in $icon_sizes; do echo "${n}x$n ${n}x$n"; done)" \
  "$(for n in $icon_sizes; do
    f=$unpacked/usr/share/icons/hicolor/${n}x$n/apps/veldmark.png
    [[ -f $f ]] && echo "${n}x$n $(python3 -c '
import struct, sys
d = open(sys.argv[1], "rb").read()
assert d[:8] == b"\x89PNG\r\n\x1a\n" and d[12:16] == b"IHDR"
print("%dx%d" % struct.unpack(">II", d[16:24]))' "$f" 2>/dev/null)"; done)"
python3 resources/make_icon.py --check &&
  pass "the committed icons are what resources/make_icon.py draws" ||
  fail "the committed icons are what resources/make_icon.py draws"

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
  same "the install holds the program, the man page, the changelog, the copyright, the menu entry and its icons, nothing else" \
    "$linux_files" "$(cd "$dest/usr" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"
else
  fail "cmake --install into a DESTDIR"
fi
[[ -x $dest/usr/bin/veldmark ]] && pass "the installed program is executable" ||
  fail "the installed program is executable"
