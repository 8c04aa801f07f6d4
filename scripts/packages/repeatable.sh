# Sourced by scripts/test_packages.sh after signing.sh: a second clean release, made elsewhere
# and otherwise, must give the same bytes, every member dated at the commit.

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
