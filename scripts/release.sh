#!/usr/bin/env bash
# Makes a release from clean builds of this checkout: the .deb, the Windows ZIP, the Windows
# installer (MSI, made from the ZIP's files) and one SHA256SUMS covering the three, side by
# side in OUT_DIR (anything else there is left alone); the build trees and their logs go to
# OUT_DIR/build/. Packages of one commit repeat byte for byte: every date in them is
# SOURCE_DATE_EPOCH, the time of the commit unless the caller sets it.
#
# Usage: scripts/release.sh [OUT_DIR [CMAKE_ARG...]]   (default OUT_DIR: build-release)
#   The CMake arguments go to both builds, e.g. -DVELDMARK_MAINTAINER="Name <user@host>", or
#   -DVELDMARK_VERSION_OVERRIDE=x.y.z for packages at another version than the project's.
# Signing: with VELDMARK_SIGN_CERT and VELDMARK_SIGN_KEY naming a code-signing certificate and
#   its key (and VELDMARK_SIGN_PASSFILE a file with the key's passphrase, if it has one),
#   veldmark.exe and the MSI are signed (packaging/sign.sh); without them nothing is signed.
# A download is checked with: sha256sum -c --ignore-missing SHA256SUMS
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$(realpath -m "${1:-build-release}")
(($#)) && shift
source scripts/ensure_packages.sh
die() {
  echo "release.sh: $*" >&2
  exit 1
}
# dpkg-dev brings dpkg-shlibdeps (through `file`), with which CPack names the .deb's
# dependencies; python3 evens out the ZIP; MinGW-w64 builds veldmark.exe.
# wixl, msitools and faketime make the MSI from the ZIP (unzip).
ensure_packages g++ cmake make dpkg-dev file gzip python3 g++-mingw-w64-x86-64-posix \
  mingw-w64-tools wixl msitools faketime unzip

if git -C "$src" rev-parse --verify -q HEAD >/dev/null 2>&1 &&
  [[ -n $(git -C "$src" status --porcelain) ]]; then
  echo "note: $src has uncommitted changes; they are packaged, dated like the last commit"
fi
# The time every package is dated at, as cpack finds it too (cmake/cpack_epoch.cmake).
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) || {
    SOURCE_DATE_EPOCH=$(date +%s)
    echo "note: no git commit and no SOURCE_DATE_EPOCH: the packages are dated now and will not repeat"
  }
fi
export SOURCE_DATE_EPOCH

if [[ -n ${VELDMARK_SIGN_CERT:-}${VELDMARK_SIGN_KEY:-} ]]; then
  [[ -r ${VELDMARK_SIGN_CERT:-} && -r ${VELDMARK_SIGN_KEY:-} ]] ||
    die "signing needs both VELDMARK_SIGN_CERT and VELDMARK_SIGN_KEY, naming readable files"
  # The build trees are made elsewhere: the signing step needs the paths whole.
  VELDMARK_SIGN_CERT=$(realpath "$VELDMARK_SIGN_CERT")
  VELDMARK_SIGN_KEY=$(realpath "$VELDMARK_SIGN_KEY")
  [[ -z ${VELDMARK_SIGN_PASSFILE:-} ]] || VELDMARK_SIGN_PASSFILE=$(realpath "$VELDMARK_SIGN_PASSFILE")
  export VELDMARK_SIGN_CERT VELDMARK_SIGN_KEY VELDMARK_SIGN_PASSFILE
  ensure_packages osslsigncode
  echo "== signing veldmark.exe and the MSI with $VELDMARK_SIGN_CERT"
  signing=yes
else
  signing=
fi

# package NAME GENERATOR EXT [CMAKE_ARG...]: a clean build in OUT_DIR/build/NAME and its one
# package, whose path is left in $package.
package() {
  local name=$1 generator=$2 ext=$3 tree=$out/build/$1
  shift 3
  local log=$tree.log found
  rm -rf "$tree"
  echo "== $name: building in $tree (log: $log)"
  {
    cmake -S "$src" -B "$tree" -DCMAKE_BUILD_TYPE=Release "$@" &&
      cmake --build "$tree" -j2 &&
      (cd "$tree" && cpack -G "$generator" -B "$tree/packages")
  } >"$log" 2>&1 || {
    tail -n 30 "$log" >&2
    die "the $name build failed; its log is $log"
  }
  found=$(shopt -s nullglob && printf '%s\n' "$tree"/packages/*."$ext")
  [[ -n $found && $found != *$'\n'* ]] ||
    die "cpack made ${found:+more than one .$ext: }${found:-no .$ext} in $tree/packages"
  package=$found
}

mkdir -p "$out/build"
# Whatever else OUT_DIR holds stays; an old SHA256SUMS goes first, so that a failed release
# leaves none that could vouch for half of it.
rm -f "$out/SHA256SUMS"
package linux DEB deb "$@"
deb=$package
package windows ZIP zip -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" "$@"
zip=$package

msi=${zip%.zip}.msi
echo "== installer: $msi (log: $out/build/msi.log)"
{
  bash "$src/packaging/build_msi.sh" "$zip" "$msi" && if [[ -n $signing ]]; then
    bash "$src/packaging/sign.sh" "$msi"
  fi
} >"$out/build/msi.log" 2>&1 || {
  cat "$out/build/msi.log" >&2
  die "the installer could not be made; its log is $out/build/msi.log"
}

cp "$deb" "$zip" "$msi" "$out/"
cd "$out"
sha256sum -- "${deb##*/}" "${zip##*/}" "${msi##*/}" >SHA256SUMS.tmp
mv SHA256SUMS.tmp SHA256SUMS
sha256sum --quiet -c SHA256SUMS || die "the packages in $out do not match SHA256SUMS"
echo "== release in $out:"
cat SHA256SUMS
