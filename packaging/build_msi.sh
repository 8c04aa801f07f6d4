#!/usr/bin/env bash
# Builds the Windows installer from the Windows ZIP, so that the two ship the very same files:
# veldmark.exe, README.txt and LICENSE.txt, installed for the user who runs it into
# %LOCALAPPDATA%\Programs\Veldmark, with a Start-menu entry, a "Send to" entry and an
# Add/Remove Programs entry (packaging/veldmark.wxs).
#
# Usage: packaging/build_msi.sh ZIP MSI
#   The version is the one in the ZIP's name (veldmark-VERSION-win64.zip), which the build
#   gave it, as it gave it to the files inside.
# SOURCE_DATE_EPOCH must be set. The MSI is the same byte for byte for the same ZIP, version
# and SOURCE_DATE_EPOCH: wixl takes the summary's dates from the clock and draws the package
# code at random, so the clock is set to SOURCE_DATE_EPOCH for it (faketime) and the package
# code is written afterwards; the cabinet's file times are the files' own, set here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
die() {
  echo "build_msi.sh: $*" >&2
  exit 1
}
(($# == 2)) || die "usage: build_msi.sh ZIP MSI"
zip=$(realpath "$1")
msi=$(realpath -m "$2")
top=$(basename "$zip" .zip)
version=$(sed -n 's/^veldmark-\([0-9][0-9.]*\)-win64$/\1/p' <<<"$top")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no version x.y.z in the name $top.zip"
[[ ${SOURCE_DATE_EPOCH:-} =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH is not set"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && unzip -q "$zip")
[[ -f $work/$top/veldmark.exe && -f $work/$top/README.txt && -f $work/$top/LICENSE.txt ]] ||
  die "$zip does not hold $top/veldmark.exe, README.txt and LICENSE.txt"
# wixl finds the sources by names relative to its working folder.
mkdir "$work/in"
mv "$work/$top" "$work/in/stage"
cp "$here/veldmark.wxs" "$here/veldmark-setup.ico" "$work/in/"
touch -d "@$SOURCE_DATE_EPOCH" "$work/in/stage"/*

# The product and package codes stand for these very files: a rebuild of the same commit gets
# the same codes, anything else new ones (as WiX's Id="*" would, but repeatably).
read -r product package < <(cd "$work/in" && python3 - "$version" "$SOURCE_DATE_EPOCH" <<'EOF'
import hashlib, sys, uuid
digest = hashlib.sha256(("%s\n%s\n" % (sys.argv[1], sys.argv[2])).encode())
for name in ("veldmark.wxs", "veldmark-setup.ico", "stage/veldmark.exe", "stage/README.txt",
             "stage/LICENSE.txt"):
    with open(name, "rb") as f:
        digest.update(hashlib.sha256(f.read()).digest())
seed = uuid.UUID(bytes=digest.digest()[:16])
print(str(uuid.uuid5(seed, "product")).upper(), str(uuid.uuid5(seed, "package")).upper())
EOF
)

# What Add/Remove Programs shows as the size: the three files, in KiB rounded up.
size_kib=$(( ($(cat "$work/in/stage"/* | wc -c) + 1023) / 1024 ))

clock=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
at_epoch() { TZ=UTC faketime -f "@$clock" "$@"; }
rm -f "$msi"
(cd "$work/in" && at_epoch wixl -a x64 -D Version="$version" -D ProductCode="$product" \
  -D PackageCode="$package" -D Stage=stage -D SetupIcon=veldmark-setup.ico -D SizeKiB="$size_kib" \
  -o "$work/veldmark.msi" veldmark.wxs) 2>"$work/wixl.log" || {
  cat "$work/wixl.log" >&2
  die "wixl failed"
}
# wixl offers no AllowSameVersionUpgrades: the row that finds the older Veldmark to remove is
# made to take the same version too (Attributes 1 + 0x200, "include the maximum"), so that a
# rebuild at the same version replaces the one installed instead of landing beside it as a
# second product. A row's columns are its key, so it is taken out and put back changed.
row=$(msiinfo export "$work/veldmark.msi" Upgrade | tr -d '\r' |
  awk -F'\t' '$5 == 1 && $7 == "WIX_UPGRADE_DETECTED" { print $1, $3 }')
read -r upgrade_code max <<<"$row"
[[ $upgrade_code == {*} && $max == "$version" ]] || die "wixl's upgrade row is not as expected: $row"
q() { printf '`%s`' "$@"; }
at_epoch msibuild "$work/veldmark.msi" \
  -q "DELETE FROM $(q Upgrade) WHERE $(q ActionProperty) = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO $(q Upgrade) ($(q UpgradeCode), $(q VersionMax), $(q Attributes), $(q ActionProperty)) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')" \
  -s "Veldmark $version" Orterra "x64;1033" "{$package}" 2>"$work/msibuild.log" || {
  cat "$work/msibuild.log" >&2
  die "msibuild failed"
}
[[ $(msiinfo suminfo "$work/veldmark.msi" | sed -n 's/^Revision number (UUID): //p') == "{$package}" ]] ||
  die "the package code did not reach the summary"
[[ $(msiinfo export "$work/veldmark.msi" Upgrade | tr -d '\r' |
  awk -F'\t' '$7 == "WIX_UPGRADE_DETECTED" { print $5 }') == 513 ]] ||
  die "the upgrade row was not found or not changed"
mv "$work/veldmark.msi" "$msi"
