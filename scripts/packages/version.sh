# Sourced by scripts/test_packages.sh after windows.sh: the release built at another version
# ($other, in $orel, given as -DVELDMARK_VERSION_OVERRIDE) carries it into every place that
# shows the version, and nothing there still names the project's own. Leaves $omsi for
# msi_wine.sh, which installs it over the first release's.

echo "== the release at version $other"
odeb=$orel/veldmark_${other}_amd64.deb ozip=$orel/veldmark-$other-win64.zip
omsi=$orel/veldmark-$other-win64.msi
for f in odeb ozip omsi; do [[ -f ${!f} ]] || printf -v "$f" ''; done
same "the packages' names carry $other" \
  "$(printf '%s\n' "veldmark-$other-win64.msi" "veldmark-$other-win64.zip" "veldmark_${other}_amd64.deb")" \
  "$(cd "$orel" 2>/dev/null && ls -- *.deb *.zip *.msi 2>/dev/null | LC_ALL=C sort)"
[[ -n $odeb && -n $ozip && -n $omsi ]] || absent="the release at $other lacks a package"
otop=veldmark-$other-win64
ounpacked=$build/unpacked-$other
rm -rf "$ounpacked"
mkdir -p "$ounpacked"
[[ -n $absent ]] || dpkg-deb -x "$odeb" "$ounpacked"

same "the .deb's Version" "$other" "$([[ -z $absent ]] && dpkg-deb -f "$odeb" Version)"
set +e
out=$("$ounpacked/usr/bin/veldmark" -b 2>&1)
set -e
same "the Linux program's banner" "$(banner_of "$other")" "$(head -n 1 <<<"$out")"
same "the man page's footer" "\"Veldmark $other\"" \
  "$(zcat "$ounpacked/usr/share/man/man1/veldmark.1.gz" 2>/dev/null | sed -n '1s/^\.TH VELDMARK 1 [^ ]* \("[^"]*"\).*/\1/p')"
same "the changelog's newest entry" "veldmark ($other)" \
  "$(zcat "$ounpacked/usr/share/doc/veldmark/changelog.gz" 2>/dev/null | head -n 1 | cut -d' ' -f1-2)"

# README.txt: its title, underlined to its length, and the packages it names, all at $other;
# no placeholder left and no other version named.
readme=$([[ -n $absent ]] || unzip -p "$ozip" "$otop/README.txt" | tr -d '\r')
title="Veldmark $other for Windows"
same "README.txt's title and its underline" "$title"$'\n'"$(printf '%*s' ${#title} '' | tr ' ' =)" \
  "$(head -n 2 <<<"$readme")"
same "README.txt names the packages at $other" \
  "$(printf '%s\n' "veldmark-$other-win64.msi" "veldmark-$other-win64.zip")" \
  "$(grep -o 'veldmark-[0-9.]*-win64\.[a-z]*' <<<"$readme" | LC_ALL=C sort -u)"
same "README.txt holds no placeholder and no other version" "" \
  "$(grep -nE '@[A-Z_]+@|[0-9]+\.[0-9]+\.[0-9]+' <<<"$readme" | grep -v "$other" || true)"

# veldmark.exe: the version resource's numbers and texts. Its banner under Wine is checked by
# msi_wine.sh, which runs it installed.
oexe=$build/veldmark-$other.exe
[[ -n $absent ]] || unzip -p "$ozip" "$otop/veldmark.exe" >"$oexe"
same "veldmark.exe's FileVersion and ProductVersion, numbers and texts" \
  "$(printf '%s\n' "$other.0" "$other.0" "$other.0" "$other.0")" \
  "$([[ -n $absent ]] || /usr/bin/python3 - "$oexe" <<'PY'
import sys, pefile
pe = pefile.PE(sys.argv[1])
f = pe.VS_FIXEDFILEINFO[0]
number = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
print(number(f.FileVersionMS, f.FileVersionLS))
print(number(f.ProductVersionMS, f.ProductVersionLS))
for info in pe.FileInfo[0]:
    if info.Key == b"StringFileInfo":
        strings = info.StringTable[0].entries
        print(strings[b"FileVersion"].decode())
        print(strings[b"ProductVersion"].decode())
PY
)"

# The MSI: its version, and README.txt in it is the ZIP's.
same "the MSI's ProductVersion" "$other" "$(msi_property "$omsi" ProductVersion)"
rm -rf "$build/msi-files-$other"
mkdir -p "$build/msi-files-$other"
[[ -n $absent ]] || msiextract -C "$build/msi-files-$other" "$omsi" >/dev/null 2>&1 || true
same "README.txt in the MSI is the ZIP's" "same" \
  "$(f=$(find "$build/msi-files-$other" -name README.txt | head -n 1)
    [[ -n $f ]] && unzip -p "$ozip" "$otop/README.txt" | cmp -s - "$f" && echo same)"
absent=
