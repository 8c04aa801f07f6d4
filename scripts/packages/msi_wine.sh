# Sourced by scripts/test_packages.sh after version.sh: the MSI installed for the user,
# replaced by a rebuild and by the release at another version ($omsi), and uninstalled, under
# Wine.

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
  # arp_entries: "CODE VERSION PUBLISHER LOCATION SIZE" for each Add/Remove Programs entry
  # named Veldmark, for the machine or the user (Windows keeps a per-user product's with the
  # user's data; Wine writes it under HKLM). SIZE is what ARPSIZE gives (Wine's "Size").
  arp_entries() {
    [[ -n $absent ]] || for hive in HKLM HKCU; do
      timeout 120 wine reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s \
        </dev/null 2>/dev/null | tr -d '\r' | awk '
        function out() { if (name == "Veldmark") print code, version, publisher, location, size }
        /^HKEY/ { out(); n = split($0, part, "\\"); code = part[n]
                  name = version = publisher = location = size = "" }
        $1 == "DisplayName" { name = $3 }
        $1 == "DisplayVersion" { version = $3 }
        $1 == "Publisher" { publisher = $3 }
        $1 == "InstallLocation" { sub(/^ *InstallLocation *REG_SZ */, ""); location = $0 }
        $1 == "Size" { size = $3 }
        END { out() }'
    done
  }
  # The newer package is the release at $other (version.sh); the rebuilt one is made from the
  # release's ZIP by build_msi.sh, as release.sh makes the MSI, dated a second later, so that
  # it gets codes of its own as a build of another commit would.
  local newer=$omsi rebuilt=$build/veldmark-rebuilt.msi epoch
  epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
  rm -f "$rebuilt"
  [[ -n $newer ]] || fail "the release at $other has an MSI"
  if [[ -z $absent ]]; then
    SOURCE_DATE_EPOCH=$((epoch + 1)) bash packaging/build_msi.sh "$zip" "$rebuilt" ||
      fail "build_msi.sh makes a rebuilt $version package from the ZIP"
  fi
  local code
  code=$(msi_property "$msi" ProductCode)

  # Asked to install for all users, the package refuses and installs nothing.
  if msiexec /i "$(winpath "$msi")" ALLUSERS=1 /qn; then
    fail "the MSI refuses ALLUSERS=1" "msiexec installed it"
  else
    same "the MSI refuses ALLUSERS=1 and installs nothing" "" "$(arp_entries)"
  fi

  msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$log")" &&
    pass "msiexec /i ... /qn installs the MSI" || fail "msiexec /i ... /qn installs the MSI"
  # Into the user's %LOCALAPPDATA%\Programs\Veldmark, as Windows Installer found it.
  local installdir dir
  installdir=$(log_property INSTALLDIR)
  dir=$(unixpath "$installdir")
  same "the install folder is %LOCALAPPDATA%\\Programs\\Veldmark" \
    "$(log_property LocalAppDataFolder)Programs\\Veldmark\\ yes" "$installdir $([[ -n $installdir ]] && echo yes)"
  same "%LOCALAPPDATA%\\Programs\\Veldmark holds the ZIP's veldmark.exe, README.txt and LICENSE.txt" \
    "$(printf '%s same\n' LICENSE.txt README.txt veldmark.exe)" \
    "$([[ -z $absent ]] && cd "$dir" 2>/dev/null && for f in *; do
      unzip -p "$zip" "$top/$f" | cmp -s - "$f" && echo "$f same" || echo "$f differs"; done)"

  # The installed program, run on a sample, writes its report into the prefix's C:\temp.
  local report=$c/temp/veldmarkmetadata.txt sample=samples/lgt_byte.tif expected status out
  local run=("wine" "${installdir}veldmark.exe" -b "$(winpath "$sample")")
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

  # The shortcuts, where Windows Installer put them: the user's Start menu and Send To. Each
  # starts the installed program in its folder with no arguments of its own, so the Start
  # menu's opens the file dialog, and shows the installer's multi-size icon.
  local folder lnk info icon
  for folder in ProgramMenuFolder SendToFolder; do
    lnk=$(unixpath "$(log_property "$folder")")Veldmark.lnk
    info=$([[ -f $lnk ]] && lnk_info "$lnk")
    icon=$(sed -n 's/^icon //p' <<<"$info")
    same "the shortcut in $folder, $(log_property "$folder")Veldmark.lnk" \
      "target ${installdir}veldmark.exe"$'\n'"workdir $installdir"$'\n'"arguments " \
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

  # Add/Remove Programs: name, version, publisher, folder and size in the uninstall entry; the
  # icon is the one Windows Installer keeps for the product (ARPPRODUCTICON), registered for
  # the user under the packed product code (each group of the GUID reversed, the last ones by
  # pairs).
  same "one Add/Remove Programs entry: Veldmark $version by Orterra, its folder and size" \
    "$code $version Orterra $installdir $(msi_property "$msi" ARPSIZE)" "$(arp_entries)"
  local packed
  packed=$(python3 -c '
import sys, uuid
b = uuid.UUID(sys.argv[1]).hex.upper()
r = lambda s: s[::-1]
print(r(b[0:8]) + r(b[8:12]) + r(b[12:16]) +
      "".join(r(b[i:i + 2]) for i in range(16, 32, 2)))' "${code:-0}")
  icon=$([[ -n $absent ]] || timeout 120 wine reg query \
    "HKCU\\Software\\Microsoft\\Installer\\Products\\$packed" /v ProductIcon </dev/null 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *ProductIcon *REG_SZ *//p')
  [[ -n $icon ]] && cmp -s "$(unixpath "$icon")" packaging/veldmark-setup.ico &&
    pass "the Add/Remove Programs icon is the installer's multi-size icon" ||
    fail "the Add/Remove Programs icon is the installer's multi-size icon" "ProductIcon: $icon"

  # A rebuild at the same version and a newer version each replace the one installed; an
  # older one does not replace a newer.
  msiexec /i "$(winpath "$rebuilt")" /qn || fail "msiexec /i installs the rebuilt package"
  same "a rebuild at the same version replaces the installed Veldmark" \
    "$(msi_property "$rebuilt" ProductCode) $version Orterra $installdir $(msi_property "$rebuilt" ARPSIZE)" \
    "$(arp_entries)"
  msiexec /i "$(winpath "$newer")" /qn || fail "msiexec /i installs the $other package"
  same "version $other replaces the installed Veldmark" \
    "$(msi_property "$newer" ProductCode) $other Orterra $installdir $(msi_property "$newer" ARPSIZE)" \
    "$(arp_entries)"
  # The program installed now is the one built at $other: its banner says so.
  status=0
  out=$([[ -z $absent ]] && timeout 120 wine "${installdir}veldmark.exe" -b </dev/null 2>/dev/null) ||
    status=$?
  same "the installed veldmark.exe at $other prints its banner and stops (status 1)" \
    "$(banner_of "$other") 1" "$(head -n 1 <<<"$out") $status"
  if msiexec /i "$(winpath "$msi")" /qn; then
    fail "the $version package refuses to replace $other" "msiexec installed it"
  else
    same "the $version package refuses to replace $other" \
      "$(msi_property "$newer" ProductCode) $other Orterra $installdir $(msi_property "$newer" ARPSIZE)" \
      "$(arp_entries)"
  fi

  # Uninstalling leaves nothing of Veldmark: the prefix holds the files it held before the
  # install, and the report; the registry names neither Veldmark nor its maker nor a product
  # code it had. C:\Windows\Installer and the user's AppData\Roaming\Microsoft\Installer,
  # Windows Installer's own cache folders, which every Windows has, are made by the first
  # install and stay, empty.
  msiexec /x "$(winpath "$newer")" /qn && pass "msiexec /x ... /qn uninstalls" ||
    fail "msiexec /x ... /qn uninstalls"
  same "after uninstalling, the prefix holds what it held before, and the report" \
    "./drive_c/temp/veldmarkmetadata.txt" \
    "$([[ -n $absent ]] || (cd "$prefix" && find . | LC_ALL=C sort) |
      comm -13 "$build/prefix-before" - |
      grep -vxE '\./drive_c/(temp|windows/Installer|users/[^/]+/AppData/Roaming/Microsoft/Installer)')"
  local codes
  codes=$(for m in "$msi" "$rebuilt" "$newer"; do msi_property "$m" ProductCode; done |
    tr -d '{}' | paste -sd'|')
  same "after uninstalling, the registry names no Veldmark, no Orterra, no product code of it" \
    "" "$([[ -n $absent ]] || grep -aiE "veldmark|orterra|${codes:-none}|$packed" "$prefix"/*.reg)"
  absent=
}
check_msi_under_wine
