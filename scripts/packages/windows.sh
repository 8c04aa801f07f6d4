# Sourced by scripts/test_packages.sh after deb.sh: the Windows ZIP and what the MSI holds.
# Leaves $zip, $top (the ZIP's top folder), $msi and msi_property for the later parts.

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
same "the MSI's product, version and publisher" "Veldmark $version Orterra" \
  "$(msi_property "$msi" ProductName) $(msi_property "$msi" ProductVersion) $(msi_property "$msi" Manufacturer)"
# Per user: ALLUSERS is not set, and the summary's word count has bit 8, "needs no elevation".
same "the MSI installs for one user, without elevation" "ALLUSERS= no-elevation" \
  "ALLUSERS=$(msi_property "$msi" ALLUSERS) $([[ -n $msi ]] &&
    (( $(msiinfo suminfo "$msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p') & 8 )) &&
    echo no-elevation)"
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
# Add/Remove Programs' size: the three files, in KiB rounded up.
same "the MSI's ARPSIZE is the files' size in KiB" \
  "$([[ -n $zip ]] && echo $(( ($(unzip -p "$zip" "$top/*" | wc -c) + 1023) / 1024 )))" \
  "$(msi_property "$msi" ARPSIZE)"
absent=
