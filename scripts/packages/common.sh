# Sourced by scripts/test_packages.sh once $src and $build are set: the pass and fail counters,
# the helpers every part of the package test uses, and what a Linux install must hold.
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

# release SOURCE OUT [CMAKE_ARG...]: SOURCE's release step, making its packages in OUT; its
# output in OUT.log.
release() {
  local source=$1 out=$2
  shift 2
  rm -rf "$out"
  bash "$source/scripts/release.sh" "$out" "$@" >"$out.log" 2>&1 ||
    { echo "    the release in $out failed:" && tail -n 20 "$out.log" | sed 's/^/    /'; } >&2
}

# build_version TREE: the version a build tree was made at, from the header CMake wrote there.
build_version() {
  sed -n 's/^#define VELDMARK_VERSION "\(.*\)"$/\1/p' "$1/generated/app/version.h" 2>/dev/null
}
# banner_of VERSION: the program's first console line at VERSION.
banner_of() {
  echo "Veldmark v$1 - Copyright (c) 2026 Orterra. Licensed under the MIT License."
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
