#!/usr/bin/env bash
# Signs a Windows file in place (veldmark.exe in the ZIP, the MSI) with Authenticode, using the
# certificate and key the release was given:
#   VELDMARK_SIGN_CERT      the certificate, with its chain if any (PEM or DER)
#   VELDMARK_SIGN_KEY       its private key (PEM or DER)
#   VELDMARK_SIGN_PASSFILE  a file holding the key's passphrase, when it has one
# The signature claims SOURCE_DATE_EPOCH as its time, so that signing one commit twice with
# the same key gives the same bytes. It carries no time stamp from a time-stamping service
# (this step goes to no network): Windows trusts it while the certificate is valid.
#
# Usage: packaging/sign.sh FILE
set -euo pipefail
die() {
  echo "sign.sh: $*" >&2
  exit 1
}
(($# == 1)) || die "usage: sign.sh FILE"
[[ -r ${VELDMARK_SIGN_CERT:-} && -r ${VELDMARK_SIGN_KEY:-} ]] ||
  die "VELDMARK_SIGN_CERT and VELDMARK_SIGN_KEY must name a readable certificate and key"
[[ ${SOURCE_DATE_EPOCH:-} =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH is not set"
command -v osslsigncode >/dev/null || die "osslsigncode is not installed"
pass=()
[[ -z ${VELDMARK_SIGN_PASSFILE:-} ]] || pass=(-readpass "$VELDMARK_SIGN_PASSFILE")
signed=$1.signed
rm -f "$signed"
osslsigncode sign -certs "$VELDMARK_SIGN_CERT" -key "$VELDMARK_SIGN_KEY" "${pass[@]}" \
  -h sha256 -n "Veldmark" -time "$SOURCE_DATE_EPOCH" -in "$1" -out "$signed" >/dev/null || {
  rm -f "$signed"
  die "osslsigncode could not sign $1"
}
mv "$signed" "$1"
