#!/usr/bin/env bash
# Checks a release as scripts/release.sh makes it: the .deb, the Windows ZIP, the MSI and the
# one SHA256SUMS beside them, and what `cmake --install` lays into a DESTDIR. Each package must
# hold exactly the expected files: a missing one fails, and so does any extra. lintian must
# find no error and no warning in the .deb, desktop-file-validate none in its menu entry. The
# MSI is installed under Wine in a prefix of its own: the installed program is run, its
# shortcuts and Add/Remove Programs entry are looked at, newer and rebuilt packages replace it,
# and uninstalling must leave nothing of it. A release given a throw-away certificate must
# sign veldmark.exe and the MSI. A second release, made elsewhere and otherwise, must give the
# same bytes.
#
# Usage: scripts/test_packages.sh [BUILD_DIR]   (default: build-packages)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/ensure_packages.sh
# release.sh installs what the builds need, the MinGW-w64 compiler among it; these serve the
# checks.
ensure_packages dpkg-dev unzip lintian python3 binutils desktop-file-utils msitools wixl \
  faketime wine wine64 openssl osslsigncode cabextract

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
icon_sizes="16 32 48 64 128 256"
linux_files=$(printf '%s\n' bin/veldmark share/applications/veldmark.desktop \
  share/doc/veldmark/changelog.gz share/doc/veldmark/copyright \
  $(for n in $icon_sizes; do echo "share/icons/hicolor/${n}x$n/apps/veldmark.png"; done) \
  share/man/man1/veldmark.1.gz | LC_ALL=C sort)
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
same "package name and version" "veldmark 1.0.0" "$(field Package) $(field Version)"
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
same "the ZIP holds veldmark.exe, README.txt and LICENSE.txt, nothing else" \
  "$(printf '%s\n' "$top/LICENSE.txt" "$top/README.txt" "$top/veldmark.exe")" "$entries"
[[ -n $zip && $(unzip -p "$zip" "$top/veldmark.exe" | head -c 2) == MZ ]] &&
  pass "veldmark.exe is a Windows executable" || fail "veldmark.exe is a Windows executable"
[[ -n $zip ]] && unzip -p "$zip" "$top/LICENSE.txt" | tr -d '\r' | cmp -s - LICENSE &&
  pass "the ZIP's LICENSE.txt is the licence" || fail "the ZIP's LICENSE.txt is the licence"
# Notepad on older Windows shows a file with bare LF line ends as one long line.
for text in README.txt LICENSE.txt; do
  [[ -n $zip ]] && unzip -p "$zip" "$top/$text" | python3 -c '
import sys
text = sys.stdin.buffer.read()
sys.exit(not text.endswith(b"\r\n") or text.count(b"\n") != text.count(b"\r\n"))' &&
    pass "$text ends every line with CR LF" || fail "$text ends every line with CR LF"
done
absent=
echo "== Windows installer (MSI)"
msi=$(the_one "$rel/*.msi")
if [[ -n $msi ]]; then
  pass "the release holds $(basename "$msi")"
else
  fail "the release holds one MSI" "$(cat "$build/why")"
  absent="no MSI was made"
fi
# msi_property MSI NAME: a value of the MSI's Property table.
msi_property() {
  [[ -z $1 ]] || msiinfo export "$1" Property | tr -d '\r' |
    awk -F'\t' -v n="$2" '$1 == n { print $2 }'
}
same "the MSI's product, version and publisher" "Veldmark 1.0.0 Orterra" \
  "$(msi_property "$msi" ProductName) $(msi_property "$msi" ProductVersion) $(msi_property "$msi" Manufacturer)"
same "the MSI installs for the machine" "1" "$(msi_property "$msi" ALLUSERS)"
# The installer ships the ZIP's files, byte for byte.
extracted=$build/msi-files
rm -rf "$extracted"
mkdir -p "$extracted"
[[ -z $msi ]] || msiextract -C "$extracted" "$msi" >/dev/null 2>&1 || true
same "the MSI holds veldmark.exe, README.txt and LICENSE.txt, the ZIP's, nothing else" \
  "$(printf '%s same\n' LICENSE.txt README.txt veldmark.exe)" \
  "$(find "$extracted" -type f | while read -r f; do
    n=${f##*/}
    unzip -p "$zip" "$top/$n" 2>/dev/null | cmp -s - "$f" && echo "$n same" || echo "$n differs"
  done | LC_ALL=C sort)"
absent=

# lnk_info FILE: a Windows shortcut's target, working folder, arguments and icon, one a line.
lnk_info() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
flags = struct.unpack_from("<I", d, 20)[0]
pos = 76  # past the header
if flags & 0x1:  # an item ID list
    pos += 2 + struct.unpack_from("<H", d, pos)[0]
target = ""
if flags & 0x2:  # the link info, which holds the target's local path
    size = struct.unpack_from("<I", d, pos)[0]
    base = pos + struct.unpack_from("<I", d, pos + 16)[0]
    target = d[base:d.index(b"\0", base)].decode("latin-1")
    pos += size
found = {}
width = 2 if flags & 0x80 else 1
for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "workdir"), (0x20, "arguments"),
                  (0x40, "icon")):
    if flags & bit:
        count = struct.unpack_from("<H", d, pos)[0]
        found[name] = d[pos + 2:pos + 2 + count * width].decode(
            "utf-16-le" if width == 2 else "latin-1").rstrip("\0")
        pos += 2 + count * width
print("target", target)
print("workdir", found.get("workdir", ""))
print("arguments", found.get("arguments", ""))
print("icon", found.get("icon", ""))
PY
}

# --- The MSI under Wine --------------------------------------------------------------------
# A prefix of its own, made afresh, with no display: the installer runs silently (/qn) and the
# program is run with files, so nothing needs a window. Wine's menu builder stays off, so that
# the shortcuts do not reach this machine's own menus.
check_msi_under_wine() {
  local prefix=$build/wineprefix-msi log=$build/msi-install.log
  local -x WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=C.UTF-8 DISPLAY=
  local -x WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  local c=$prefix/drive_c
  echo "== the MSI under Wine, in $prefix"
  if [[ -z $msi || -z $zip ]]; then
    absent="no MSI or no ZIP"
    fail "Wine made a prefix"
  else
    rm -rf "$prefix"
    timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || true
    timeout 120 wineserver -w || true
    [[ -f $prefix/system.reg && -d $c/windows ]] && pass "Wine made a prefix" ||
      { fail "Wine made a prefix"; absent="Wine made no prefix"; }
  fi
  [[ -n $absent ]] || (cd "$prefix" && find . | LC_ALL=C sort) >"$build/prefix-before"
  # Windows paths of this machine's files, and this machine's paths of the prefix's C: files.
  winpath() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }
  unixpath() { local p=${1#[Cc]:\\}; echo "$c/${p//\\//}"; }
  # msiexec ARG...: msiexec's status, once Wine has ended and written out the registry.
  msiexec() {
    [[ -z $absent ]] || return 1
    local status=0
    timeout 300 wine msiexec "$@" </dev/null >/dev/null 2>&1 || status=$?
    timeout 120 wineserver -w || true
    return $status
  }
  # log_property NAME: the value of a property as the install's verbose log gives it.
  log_property() {
    [[ -f $log ]] && tr -d '\000\r' <"$log" | sed -n "s/^Property(S): $1 = //p" | tail -n 1
  }
  # arp_entries: "CODE VERSION PUBLISHER" for each Add/Remove Programs entry named Veldmark.
  arp_entries() {
    [[ -n $absent ]] ||
      timeout 120 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s \
        </dev/null 2>/dev/null | tr -d '\r' | awk '
        function out() { if (name == "Veldmark") print code, version, publisher }
        /^HKEY/ { out(); n = split($0, part, "\\"); code = part[n]; name = version = publisher = "" }
        $1 == "DisplayName" { name = $3 }
        $1 == "DisplayVersion" { version = $3 }
        $1 == "Publisher" { publisher = $3 }
        END { out() }'
  }
  # The newer and the rebuilt package are made from the release's ZIP by build_msi.sh, as
  # release.sh makes the MSI: one at version 1.0.1, one at 1.0.0 dated a second later, which
  # gets codes of its own as a build of another commit would.
  local newer=$build/veldmark-newer.msi rebuilt=$build/veldmark-rebuilt.msi epoch
  epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
  rm -f "$newer" "$rebuilt"
  if [[ -z $absent ]]; then
    SOURCE_DATE_EPOCH=$epoch bash packaging/build_msi.sh "$zip" "$newer" 1.0.1 ||
      fail "build_msi.sh makes a 1.0.1 package from the ZIP"
    SOURCE_DATE_EPOCH=$((epoch + 1)) bash packaging/build_msi.sh "$zip" "$rebuilt" ||
      fail "build_msi.sh makes a rebuilt 1.0.0 package from the ZIP"
  fi
  local code
  code=$(msi_property "$msi" ProductCode)

  msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$log")" &&
    pass "msiexec /i ... /qn installs the MSI" || fail "msiexec /i ... /qn installs the MSI"
  local dir="$c/Program Files/Veldmark"
  same "Program Files\\Veldmark holds the ZIP's veldmark.exe, README.txt and LICENSE.txt" \
    "$(printf '%s same\n' LICENSE.txt README.txt veldmark.exe)" \
    "$([[ -z $absent ]] && cd "$dir" 2>/dev/null && for f in *; do
      unzip -p "$zip" "$top/$f" | cmp -s - "$f" && echo "$f same" || echo "$f differs"; done)"

  # The installed program, run on a sample, writes its report into the prefix's C:\temp.
  local report=$c/temp/veldmarkmetadata.txt sample=samples/lgt_byte.tif expected status out
  local run=("wine" 'C:\Program Files\Veldmark\veldmark.exe' -b "$(winpath "$sample")")
  # block VAR PATH TIEPOINT SCALE WIDTH HEIGHT: the report's block for PATH, into VAR.
  block() {
    printf -v "$1" '%s\r\n' "$(winpath "$2")" "Model Tie Point               : $3" \
      "Pixel Scale                   : $4" "Image Width                   : $5" \
      "Image Height                  : $6"
  }
  local png_block
  block expected "$sample" "0.000000 0.000000 0.000000 440720.000000 3751320.000000 0.000000" \
    "60.000000 60.000000 0.000000" 20 20
  block png_block samples/ipng_basn2c08.png N/A N/A 32 32
  rm -f "$report"
  status=0
  out=$([[ -z $absent ]] && timeout 120 "${run[@]}" </dev/null 2>&1) || status=$?
  if [[ -z $absent && $status != 0 && -z $out ]]; then
    # Wine now and then gives up starting a program; one that wrote nothing never ran.
    echo "    (Wine did not start the program; running it once more)"
    status=0
    out=$(timeout 120 "${run[@]}" </dev/null 2>&1) || status=$?
  fi
  [[ $status == 0 && $out == "$banner"* && -f $report &&
    $(cat "$report"; echo x) == "$expected"x ]] &&
    pass "the installed program reports on $sample" ||
    fail "the installed program reports on $sample" "status $status, output: $out"

  # The shortcuts, where Windows Installer put them: the Start menu's is for all users on
  # Windows (Wine puts it in the installing user's), Send To is the installing user's. Each
  # starts the installed program in its folder with no arguments of its own, so the Start
  # menu's opens the file dialog, and shows the installer's multi-size icon.
  local folder lnk info icon
  for folder in ProgramMenuFolder SendToFolder; do
    lnk=$(unixpath "$(log_property "$folder")")Veldmark.lnk
    info=$([[ -f $lnk ]] && lnk_info "$lnk")
    icon=$(sed -n 's/^icon //p' <<<"$info")
    same "the shortcut in $folder, $(log_property "$folder")Veldmark.lnk" \
      $'target C:\\Program Files\\Veldmark\\veldmark.exe\nworkdir C:\\Program Files\\Veldmark\\\narguments ' \
      "$(grep -v '^icon ' <<<"$info")"
    [[ -n $icon ]] && cmp -s "$(unixpath "$icon")" packaging/veldmark-setup.ico &&
      pass "the shortcut in $folder shows the installer's multi-size icon" ||
      fail "the shortcut in $folder shows the installer's multi-size icon" "icon: $icon"
  done
  # Send To as Explorer uses it: the shortcut started with the selected files, which become the
  # program's paths. Wine's start does not wait for a shortcut's program, wineserver -w does.
  rm -f "$report"
  lnk=$(log_property SendToFolder)Veldmark.lnk
  if [[ -z $absent ]]; then
    timeout 120 wine start /wait "$lnk" "$(winpath "$sample")" \
      "$(winpath samples/ipng_basn2c08.png)" </dev/null >/dev/null 2>&1 || true
    timeout 120 wineserver -w || true
  fi
  same "Send To passes the selected files to the program" \
    "$expected${png_block}x" \
    "$([[ -f $report ]] && cat "$report"; echo x)"

  # Add/Remove Programs: name, version and publisher in the uninstall entry; the icon is the
  # one Windows Installer keeps for the product (ARPPRODUCTICON), registered under the packed
  # product code (each group of the GUID reversed, the last ones by pairs).
  same "one Add/Remove Programs entry: Veldmark 1.0.0 by Orterra" "$code 1.0.0 Orterra" \
    "$(arp_entries)"
  local packed
  packed=$(python3 -c '
import sys, uuid
b = uuid.UUID(sys.argv[1]).hex.upper()
r = lambda s: s[::-1]
print(r(b[0:8]) + r(b[8:12]) + r(b[12:16]) +
      "".join(r(b[i:i + 2]) for i in range(16, 32, 2)))' "${code:-0}")
  icon=$([[ -n $absent ]] || timeout 120 wine reg query \
    "HKLM\\Software\\Classes\\Installer\\Products\\$packed" /v ProductIcon </dev/null 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *ProductIcon *REG_SZ *//p')
  [[ -n $icon ]] && cmp -s "$(unixpath "$icon")" packaging/veldmark-setup.ico &&
    pass "the Add/Remove Programs icon is the installer's multi-size icon" ||
    fail "the Add/Remove Programs icon is the installer's multi-size icon" "ProductIcon: $icon"

  # A rebuild at the same version and a newer version each replace the one installed; an
  # older one does not replace a newer.
  msiexec /i "$(winpath "$rebuilt")" /qn || fail "msiexec /i installs the rebuilt package"
  same "a rebuild at the same version replaces the installed Veldmark" \
    "$(msi_property "$rebuilt" ProductCode) 1.0.0 Orterra" "$(arp_entries)"
  msiexec /i "$(winpath "$newer")" /qn || fail "msiexec /i installs the 1.0.1 package"
  same "version 1.0.1 replaces the installed Veldmark" \
    "$(msi_property "$newer" ProductCode) 1.0.1 Orterra" "$(arp_entries)"
  if msiexec /i "$(winpath "$msi")" /qn; then
    fail "the 1.0.0 package refuses to replace 1.0.1" "msiexec installed it"
  else
    same "the 1.0.0 package refuses to replace 1.0.1" \
      "$(msi_property "$newer" ProductCode) 1.0.1 Orterra" "$(arp_entries)"
  fi

  # Uninstalling leaves nothing of Veldmark: the prefix holds the files it held before the
  # install, and the report; the registry names neither Veldmark nor its maker nor a product
  # code it had. C:\Windows\Installer, Windows Installer's own cache folder, which every
  # Windows has, is made by the first install and stays, empty.
  msiexec /x "$(winpath "$newer")" /qn && pass "msiexec /x ... /qn uninstalls" ||
    fail "msiexec /x ... /qn uninstalls"
  same "after uninstalling, the prefix holds what it held before, and the report" \
    "./drive_c/temp/veldmarkmetadata.txt" \
    "$([[ -n $absent ]] || (cd "$prefix" && find . | LC_ALL=C sort) |
      comm -13 "$build/prefix-before" - | grep -vxE '\./drive_c/(temp|windows/Installer)')"
  local codes
  codes=$(for m in "$msi" "$rebuilt" "$newer"; do msi_property "$m" ProductCode; done |
    tr -d '{}' | paste -sd'|')
  same "after uninstalling, the registry names no Veldmark, no Orterra, no product code of it" \
    "" "$([[ -n $absent ]] || grep -aiE "veldmark|orterra|${codes:-none}|$packed" "$prefix"/*.reg)"
  absent=
}
check_msi_under_wine

# --- Signing ---------------------------------------------------------------------------------
# Without a certificate nothing is signed; with one (a throw-away, self-signed one made here)
# veldmark.exe in the ZIP and in the MSI, and the MSI itself, carry a signature that verifies
# against it.
check_signing() {
  local dir=$build/signing signed=$build/signed-release exe=$build/signing/veldmark.exe
  echo "== signing: a release with a throw-away certificate in $signed"
  rm -rf "$dir"
  mkdir -p "$dir"
  if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" \
    -days 2 -subj "/CN=Veldmark test signer (throw-away)" \
    -addext extendedKeyUsage=codeSigning >/dev/null 2>&1; then
    fail "a throw-away certificate was made"
    return
  fi
  # verify FILE: osslsigncode's verdict on FILE against the throw-away certificate.
  verify() {
    [[ -f $1 ]] && osslsigncode verify -CAfile "$dir/cert.pem" -in "$1" 2>&1 | tail -n 1 ||
      echo "no file"
  }
  [[ -n $zip ]] && unzip -p "$zip" "$top/veldmark.exe" >"$exe.unsigned"
  same "without a certificate, veldmark.exe and the MSI are not signed" \
    $'not signed\nnot signed' \
    "$(for f in "$exe.unsigned" "$msi"; do
      if [[ ! -s $f ]]; then echo "missing: $f"; continue; fi
      osslsigncode extract-signature -in "$f" -out "$dir/sig" >/dev/null 2>&1 &&
        echo "signed" || echo "not signed"
      rm -f "$dir/sig"; done)"
  (export VELDMARK_SIGN_CERT=$dir/cert.pem VELDMARK_SIGN_KEY=$dir/key.pem
   release "$src" "$signed")
  local szip smsi
  szip=$(the_one "$signed/*.zip")
  smsi=$(the_one "$signed/*.msi")
  [[ -n $szip ]] && unzip -p "$szip" "$top/veldmark.exe" >"$exe"
  rm -rf "$dir/msi-files"
  mkdir -p "$dir/msi-files"
  [[ -n $smsi ]] && msiextract -C "$dir/msi-files" "$smsi" >/dev/null 2>&1
  same "veldmark.exe in the ZIP, veldmark.exe in the MSI and the MSI verify against the certificate" \
    $'Succeeded\nSucceeded\nSucceeded' \
    "$(verify "$exe"; verify "$(find "$dir/msi-files" -name veldmark.exe | head -n 1)"; verify "$smsi")"
  (cd "$signed" 2>/dev/null && sha256sum --quiet -c SHA256SUMS) &&
    pass "the signed release's SHA256SUMS matches its packages" ||
    fail "the signed release's SHA256SUMS matches its packages"
}
check_signing

echo "== SHA256SUMS"
# One list for the release, naming both packages, checked the way a user checks a download:
# in the release folder, and beside a single package downloaded alone.
same "SHA256SUMS names the .deb, the ZIP and the MSI" \
  "$(printf '%s\n' "${deb##*/}" "${zip##*/}" "${msi##*/}")" \
  "$(cut -d' ' -f3 "$rel/SHA256SUMS" 2>/dev/null)"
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
  compare "the MSI" "${msi##*/}"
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
  # The summary's dates, and the cabinet's file times, are the commit's. msiinfo and cabextract
  # show them in the time zone given (UTC); a cabinet, like a ZIP, counts in steps of 2 seconds.
  if [[ -f $msi ]]; then
    same "the MSI's summary dated at the commit" \
      "$(TZ=UTC date -d "@$epoch" '+%a %b %e %H:%M:%S %Y' | sed 's/  / /')" \
      "$(TZ=UTC msiinfo suminfo "$msi" | sed -n 's/^\(Created\|Last saved\): //p' | sed 's/  / /' | sort -u)"
    local cab=$build/veldmark.cab
    msiinfo extract "$msi" veldmark.cab >"$cab" 2>/dev/null
    same "the MSI's cabinet: every file dated at the commit" \
      "$(TZ=UTC date -d "@$((epoch / 2 * 2))" '+%d.%m.%Y %H:%M:%S')" \
      "$(TZ=UTC cabextract -l "$cab" 2>/dev/null | awk -F' [|] ' 'NF == 3 { print $2 }' |
        grep -v '^Date' | sort -u)"
  else
    fail "the MSI's summary and cabinet dated at the commit" "no MSI"
  fi
}
check_repeatable_builds

echo "$passed passed, $failed failed"
((failed == 0))
