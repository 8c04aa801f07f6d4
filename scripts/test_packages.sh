#!/usr/bin/env bash
# Checks a release as scripts/release.sh makes it: the .deb, the Windows ZIP, the MSI and the
# one SHA256SUMS beside them, and what `cmake --install` lays into a DESTDIR. Each package must
# hold exactly the expected files: a missing one fails, and so does any extra. lintian must
# find no error and no warning in the .deb, desktop-file-validate none in its menu entry. The
# MSI is installed under Wine in a prefix of its own: the installed program is run, its
# shortcuts and Add/Remove Programs entry are looked at, newer and rebuilt packages replace it,
# and uninstalling must leave nothing of it. A release given a throw-away certificate must
# sign veldmark.exe and the MSI. A second release, made elsewhere and otherwise, must give the
# same bytes. A release at another version, given on the command line, must carry it into
# every place that shows the version, and installs over the first under Wine.
#
# The checks are in scripts/packages/, sourced here in order and sharing this shell: the
# counters and helpers of common.sh, and what each part finds ($deb, $zip, $msi ...) for the
# parts after it. deb.sh: the .deb, lintian and a DESTDIR install; windows.sh: the ZIP and the
# MSI's contents; version.sh: the release at another version; msi_wine.sh: the MSI installed
# under Wine; signing.sh: signing and SHA256SUMS; repeatable.sh: a second release.
#
# Usage: scripts/test_packages.sh [BUILD_DIR]   (default: build-packages)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
source scripts/ensure_packages.sh
# release.sh installs what the builds need, the MinGW-w64 compiler among it; these serve the
# checks.
ensure_packages dpkg-dev unzip lintian python3 binutils desktop-file-utils msitools wixl \
  faketime wine wine64 openssl osslsigncode cabextract python3-pefile

build=$(realpath -m "${1:-build-packages}")
source scripts/packages/common.sh
mkdir -p "$build"
rel=$build/release
echo "== release in $rel (scripts/release.sh; log: $rel.log)"
release "$src" "$rel"
# The project's version, as the build found it, and the banner the packaged programs print.
version=$(build_version "$rel/build/linux")
[[ -n $version ]] || { echo "no version in the release's build tree" >&2; exit 1; }
banner=$(banner_of "$version")
# Another version, later than the project's, with parts of other widths: x+1.y+10.z+300.
IFS=. read -r major minor patch <<<"$version"
other=$((major + 1)).$((minor + 10)).$((patch + 300))
orel=$build/release-$other
echo "== release at version $other in $orel (-DVELDMARK_VERSION_OVERRIDE; log: $orel.log)"
release "$src" "$orel" -DVELDMARK_VERSION_OVERRIDE="$other"

source scripts/packages/deb.sh
source scripts/packages/windows.sh
source scripts/packages/version.sh
source scripts/packages/msi_wine.sh
source scripts/packages/signing.sh
source scripts/packages/repeatable.sh

echo "$passed passed, $failed failed"
((failed == 0))
