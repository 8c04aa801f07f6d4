# Sourced by scripts/test_packages.sh after msi_wine.sh: a release signed with a throw-away
# certificate, and the release's SHA256SUMS checked as a user checks a download.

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
