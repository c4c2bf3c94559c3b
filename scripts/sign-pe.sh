#!/usr/bin/env bash
# Signs one PE file with Authenticode (SHA-256) and a legacy counter-signature
# time stamp, the kind the signature check reads.
#
# Development signing (the default):
#   sign-pe.sh --dev-pki DIR --publisher NAME IN OUT
# makes in DIR, once (again when NAME changes), a test root, a code-signing
# certificate whose common name is NAME and a time-stamping certificate, and
# stamps at the current time through a time-stamp responder on 127.0.0.1.
# DIR belongs in the build tree: it holds private keys.
#
# The maker's signing:
#   sign-pe.sh (--cert CERT --key KEY | --pkcs12 FILE [--password-file FILE])
#              --timestamp-url URL IN OUT
# signs with the maker's own certificate (CERT may hold the chain after it)
# and the legacy Authenticode time-stamp service at URL. Nothing is made and
# no key is copied.
set -euo pipefail

PKI_ME=sign-pe
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pki.sh"

usage() { pki_fail "$* (see the head of scripts/sign-pe.sh)"; }
dev_pki='' publisher='' cert='' key='' pkcs12='' password_file='' url=''
while [ $# -gt 0 ]; do
  case $1 in
    --dev-pki|--publisher|--cert|--key|--pkcs12|--password-file|--timestamp-url)
      [ $# -ge 2 ] || usage "$1 needs a value"
      case $1 in
        --dev-pki) dev_pki=$2 ;;
        --publisher) publisher=$2 ;;
        --cert) cert=$2 ;;
        --key) key=$2 ;;
        --pkcs12) pkcs12=$2 ;;
        --password-file) password_file=$2 ;;
        --timestamp-url) url=$2 ;;
      esac
      shift 2 ;;
    --) shift; break ;;
    -*) usage "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage "give IN and OUT"
IN=$1 OUT=$2
[ -f "$IN" ] || pki_fail "no file $IN"

if [ -n "$cert$key$pkcs12$password_file$url" ]; then
  credential=()
  if [ -n "$pkcs12" ]; then
    [ -z "$cert$key" ] || usage "--pkcs12 or --cert with --key, not both"
    credential=(-pkcs12 "$pkcs12")
    [ -z "$password_file" ] || credential+=(-readpass "$password_file")
  else
    [ -n "$cert" ] && [ -n "$key" ] || usage "the maker's signing needs --cert with --key, or --pkcs12"
    [ -z "$password_file" ] || credential=(-readpass "$password_file")
    credential=(-certs "$cert" -key "$key" "${credential[@]}")
  fi
  # Unstamped, the maker's files are refused by the loader.
  [ -n "$url" ] || usage "the maker's signing needs --timestamp-url"
  for f in "$cert" "$key" "$pkcs12" "$password_file"; do
    [ -z "$f" ] || [ -r "$f" ] || pki_fail "cannot read $f"
  done
  pki_need osslsigncode
  trap pki_end EXIT
  pki_begin
  mkdir -p "$(dirname "$OUT")"
  pki_osslsign "$IN" "$OUT.part" "$url" "${credential[@]}"
  mv -f "$OUT.part" "$OUT"
  echo "signed $OUT with the maker's certificate, stamped by $url"
  exit 0
fi

[ -n "$dev_pki" ] && [ -n "$publisher" ] || usage "development signing needs --dev-pki and --publisher"
pki_need openssl osslsigncode faketime python3
trap pki_end EXIT
# The build signs several files at once: one of them makes the PKI, the
# others wait for it.
mkdir -p "$(dirname "$dev_pki")"
exec 8>"$dev_pki.lock"
flock 8 || pki_fail "flock $dev_pki.lock"
made_for=$(cat "$dev_pki/publisher" 2>/dev/null || true)
if [ "$made_for" != "$publisher" ]; then
  # Made aside and moved into place, so that an interrupted run leaves no
  # half-made PKI behind; the root's key is not needed after issuing.
  rm -rf "$dev_pki.new"
  pki_begin "$dev_pki.new"
  pki_root root "/CN=tpelora development root"
  pki_issue codesign "/CN=$(pki_subject_value "$publisher")/O=tpelora development" codesign 2
  pki_issue tsa "/CN=tpelora development time stamps" timestamp 3
  rm -f "$PKI_DIR/root.key"
  printf '%s' "$publisher" >"$PKI_DIR/publisher"
  rm -rf "$dev_pki"
  mv "$dev_pki.new" "$dev_pki"
  pki_end
  echo "made the development signing PKI in $dev_pki"
fi
pki_begin "$dev_pki"
pki_ts_start tsa
mkdir -p "$(dirname "$OUT")"
pki_sign "$IN" "$OUT.part" codesign "$(date +%s)"
mv -f "$OUT.part" "$OUT"
echo "signed $OUT for \"$publisher\" with the development certificate (not the maker's)"
