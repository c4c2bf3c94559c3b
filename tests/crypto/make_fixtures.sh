#!/usr/bin/env bash
# Makes the crypto library's fixtures for the publisher name and kill date the
# build was configured with: the plain libcrypto, the build-signed library
# with one hashed byte changed, libcrypto signed by a stranger and by the
# publisher's own test certificate stamped just before and just after the
# kill date, and each shim DLL signed as the publisher's after the kill date
# under its own name. The test root is kept as root.crt, for the tests to
# trust in their prefix; nothing made here is kept in the source tree.
#   make_fixtures.sh OUT PUBLISHER KILLDATE LIBCRYPTO SIGNED_TCORVEXCRYPTO [SHIM_DLL...]
set -euo pipefail

PKI_ME=crypto/make_fixtures
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../scripts/pki.sh"
[ $# -ge 5 ] || pki_fail "usage: make_fixtures.sh OUT PUBLISHER KILLDATE LIBCRYPTO SIGNED_TCORVEXCRYPTO [SHIM_DLL...]"
OUT=$1 PUBLISHER=$2 KILLDATE=$3 LIBCRYPTO=$4 SIGNED=$5
shift 5
pki_need openssl osslsigncode faketime python3
case "$KILLDATE" in ''|*[!0-9]*) pki_fail "KILLDATE must be seconds since 1970" ;; esac
for f in "$LIBCRYPTO" "$SIGNED" "$@"; do
  [ -f "$f" ] || pki_fail "no file $f"
done

rm -rf "$OUT"
trap pki_end EXIT
pki_begin "$OUT/pki"
# Valid from before the kill date on: chains are checked as of the stamp.
export PKI_NOT_BEFORE="1969-12-31 00:00:00" PKI_DAYS=29000
pki_root root "/CN=tpelora crypto test root"
pki_issue maker "/CN=$(pki_subject_value "$PUBLISHER")/O=tpelora tests" codesign 2
pki_issue stranger "/CN=tpelora stranger/O=somebody else" codesign 3
pki_issue tsa "/CN=tpelora test time stamps" timestamp 4
pki_ts_start tsa

cp "$LIBCRYPTO" "$OUT/unsigned.dll"
pki_alter "$SIGNED" "$OUT/altered.dll"
pki_sign "$LIBCRYPTO" "$OUT/stranger.dll" stranger $((KILLDATE + 1))
pki_sign "$LIBCRYPTO" "$OUT/before_killdate.dll" maker $((KILLDATE - 1))
pki_sign "$LIBCRYPTO" "$OUT/after_killdate.dll" maker $((KILLDATE + 1))
for shim in "$@"; do
  name=$(basename "$shim")
  [ ! -e "$OUT/$name" ] || pki_fail "shim $shim: $name is taken"
  pki_sign "$shim" "$OUT/$name" maker $((KILLDATE + 1))
done
cp "$PKI_DIR/root.crt" "$OUT/root.crt"
rm -rf "$PKI_DIR"
echo "signed crypto fixtures in $OUT"
