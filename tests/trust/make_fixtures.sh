#!/usr/bin/env bash
# Makes the signed test libraries: a test root, code-signing certificates (the
# test publisher's, one whose name differs only in letter case, one whose
# name only looks like it, a stranger's, one without any name), a time-stamping certificate, and copies of the
# fixture DLLs signed with them, with legacy counter-signatures at chosen
# times from ts_responder.py on 127.0.0.1. Also two signed messages standing
# in for catalog files. Nothing made here is kept in the source tree.
#   make_fixtures.sh OUT_DIR PUBLISHER KILLDATE PLAIN_DLL INITFAIL_DLL
set -euo pipefail

OUT=$1 PUBLISHER=$2 KILLDATE=$3 PLAIN=$4 INITFAIL=$5
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() { printf 'make_fixtures: %s\n' "$*" >&2; exit 1; }
for tool in openssl osslsigncode faketime python3; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/setup.sh installs it)"
done
case "$KILLDATE" in ''|*[!0-9]*) fail "KILLDATE must be seconds since 1970" ;; esac

rm -rf "$OUT"
mkdir -p "$OUT/pki"
PKI=$OUT/pki
WORK=$(mktemp -d)
responder=
cleanup() {
  local rc=$?
  if [ -n "$responder" ]; then
    kill "$responder" 2>/dev/null || true
    wait "$responder" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT

openssl_q() { openssl "$@" >"$WORK/openssl.log" 2>&1 || { cat "$WORK/openssl.log" >&2; fail "openssl $1"; }; }

cat >"$WORK/ext.cnf" <<'CNF'
[req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[codesign]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[timestamp]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

openssl_q req -x509 -newkey rsa:2048 -nodes -keyout "$PKI/root.key" -out "$PKI/root.crt" -days 3650 \
  -subj "/CN=tpelora test root" -config "$WORK/ext.cnf" -extensions root -set_serial 1

# issue NAME SUBJECT EXTENSIONS SERIAL
issue() {
  openssl_q req -new -newkey rsa:2048 -nodes -keyout "$PKI/$1.key" -out "$WORK/$1.csr" -utf8 -subj "$2" \
    -config "$WORK/ext.cnf"
  openssl_q x509 -req -in "$WORK/$1.csr" -CA "$PKI/root.crt" -CAkey "$PKI/root.key" -set_serial "$4" \
    -days 3650 -extfile "$WORK/ext.cnf" -extensions "$3" -out "$PKI/$1.crt"
  cat "$PKI/$1.crt" "$PKI/root.crt" >"$PKI/$1.chain"
}

# The case variant flips the case of every letter, so it differs from the
# publisher's name in case only.
CASE_NAME=$(printf '%s' "$PUBLISHER" | tr 'a-zA-Z' 'A-Za-z')
[ "$CASE_NAME" != "$PUBLISHER" ] || fail "the publisher name has no letters"
# The look-alike has the publisher's first letter in its full-width form
# (U+FF21..U+FF5A), which a best-fit conversion to the ANSI code page turns
# back into the ASCII letter.
LOOKALIKE_NAME=$(python3 -c 'import re, sys
print(re.sub("[A-Za-z]", lambda m: chr(ord(m.group()) + 0xFEE0), sys.argv[1], count=1), end="")' "$PUBLISHER")
issue maker "/CN=$PUBLISHER/O=tpelora tests" codesign 2
issue case "/CN=$CASE_NAME/O=tpelora tests" codesign 3
issue stranger "/CN=tpelora stranger/O=somebody else" codesign 4
issue lookalike "/CN=$LOOKALIKE_NAME/O=somebody else" codesign 8
issue noname "/" codesign 5
issue tsa "/CN=tpelora test time stamps" timestamp 6
issue catalog "/CN=Microsoft Corporation/O=tpelora tests" codesign 7

python3 "$HERE/ts_responder.py" "$PKI/tsa.crt" "$PKI/tsa.key" "$WORK/port" 2>"$WORK/responder.log" &
responder=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
[ -s "$WORK/port" ] || { cat "$WORK/responder.log" >&2; fail "time-stamp responder did not start"; }
TSA="http://127.0.0.1:$(cat "$WORK/port")"

# sign IN OUT CERT [STAMP]: STAMP is seconds since 1970 or "nosigningtime";
# without it the signature has no counter-signature.
sign() {
  local stamp=()
  [ $# -ge 4 ] && stamp=(-t "$TSA/$4")
  osslsigncode sign -certs "$PKI/$3.chain" -key "$PKI/$3.key" -h sha256 -n "tpelora test" "${stamp[@]}" \
    -in "$1" -out "$OUT/$2" >"$WORK/sign.log" 2>&1 || { cat "$WORK/sign.log" "$WORK/responder.log" >&2; fail "signing $2"; }
}

cp "$PLAIN" "$OUT/unsigned.dll"
sign "$PLAIN" maker_before.dll maker $((KILLDATE - 1))
sign "$PLAIN" maker_at.dll maker "$KILLDATE"
sign "$PLAIN" maker_after.dll maker $((KILLDATE + 1))
sign "$PLAIN" maker_1969.dll maker -3600
sign "$PLAIN" maker_nostamp.dll maker
sign "$PLAIN" maker_notime.dll maker nosigningtime
sign "$PLAIN" case.dll case "$KILLDATE"
sign "$PLAIN" stranger.dll stranger "$KILLDATE"
sign "$PLAIN" lookalike.dll lookalike "$KILLDATE"
sign "$PLAIN" noname.dll noname "$KILLDATE"
sign "$INITFAIL" initfail_at.dll maker "$KILLDATE"

# Signed, then one byte of the DOS stub text (hashed, unlike the checksum and
# the signature itself) changed.
cp "$OUT/maker_at.dll" "$OUT/altered.dll"
printf 't' | dd of="$OUT/altered.dll" bs=1 seek=78 conv=notrunc status=none
cmp -s "$OUT/maker_at.dll" "$OUT/altered.dll" && fail "altering the signed copy changed nothing"

# Signed messages in the place of catalog files: one by "Microsoft
# Corporation", one by the stranger.
printf 'catalog stand-in\n' >"$WORK/content"
for who in catalog stranger; do
  openssl_q cms -sign -binary -nodetach -nosmimecap -md sha256 -in "$WORK/content" -signer "$PKI/$who.crt" \
    -inkey "$PKI/$who.key" -outform DER -out "$OUT/${who}_msg.cat"
done
rm -rf "$PKI"
echo "signed fixtures in $OUT"
