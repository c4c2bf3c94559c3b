#!/usr/bin/env bash
# Makes the signed test libraries: a test root, code-signing certificates (the
# test publisher's, one whose name differs only in letter case, one whose
# name only looks like it, a stranger's, one without any name), a time-stamping certificate, and copies of the
# fixture DLLs signed with them, with legacy counter-signatures at chosen
# times from the local time-stamp responder (one re-timed after signing, one
# made by a certificate not meant for time stamps). Also two signed messages standing
# in for catalog files. Then forged time stamps: a genuine stamp a second
# before the kill date replaced, without the signer's key, by counter-signatures
# of other makers' certificates (see forge_stamp.py), and a signer named like
# the publisher under a root that is not trusted. Then the attacks on what
# the loader takes for the maker's: the maker's signature moved onto other
# code (transplant_signature.py), a section byte changed, a name with an
# embedded NUL (named_certificate.py) or two common names, a chain through an
# intermediate for server authentication only, stamps from the future and
# from before the signer's certificate, tokens by time-stamping certificates
# of the test root whose usage is not critical or with two common names, and
# a second trusted time-stamping authority (its certificate's issuer and the
# first one's thumbprint kept as tsa2_issuer.txt and tsa.sha256). The test
# root is kept as root.crt (the tests trust it in their prefix), that other
# root as other_root.crt; nothing made here is kept in the source tree.
#   make_fixtures.sh OUT_DIR PUBLISHER KILLDATE PLAIN_DLL INITFAIL_DLL
set -euo pipefail

OUT=$1 PUBLISHER=$2 KILLDATE=$3 PLAIN=$4 INITFAIL=$5
PKI_ME=make_fixtures
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/../../scripts/pki.sh"
pki_need openssl osslsigncode faketime python3
case "$KILLDATE" in ''|*[!0-9]*) pki_fail "KILLDATE must be seconds since 1970" ;; esac

rm -rf "$OUT"
trap pki_end EXIT
pki_begin "$OUT/pki"
# Valid from 1969 on: a chain is checked as of the stamp's time. The root's
# name is its own among the roots a prefix trusts: Wine's chain engine takes
# the first trusted root of the issuer's name.
export PKI_NOT_BEFORE="1969-12-31 00:00:00" PKI_DAYS=29000
pki_root root "/CN=tpelora trust test root"

# The case variant flips the case of every letter, so it differs from the
# publisher's name in case only.
CASE_NAME=$(printf '%s' "$PUBLISHER" | tr 'a-zA-Z' 'A-Za-z')
[ "$CASE_NAME" != "$PUBLISHER" ] || pki_fail "the publisher name has no letters"
# The look-alike has the publisher's first letter in its full-width form
# (U+FF21..U+FF5A), which a best-fit conversion to the ANSI code page turns
# back into the ASCII letter.
LOOKALIKE_NAME=$(python3 -c 'import re, sys
print(re.sub("[A-Za-z]", lambda m: chr(ord(m.group()) + 0xFEE0), sys.argv[1], count=1), end="")' "$PUBLISHER")
pki_issue maker "/CN=$PUBLISHER/O=tpelora tests" codesign 2
pki_issue case "/CN=$CASE_NAME/O=tpelora tests" codesign 3
pki_issue stranger "/CN=tpelora stranger/O=somebody else" codesign 4
pki_issue lookalike "/CN=$LOOKALIKE_NAME/O=somebody else" codesign 8
pki_issue noname "/" codesign 5
pki_issue tsa "/CN=tpelora test time stamps" timestamp 6
# Named as the system's catalog signers are: the organisation, not the
# common name, is "Microsoft Corporation"; and one the other way round.
pki_issue catalog "/CN=Microsoft Windows/O=Microsoft Corporation" codesign 7
pki_issue catalog_cn "/CN=Microsoft Corporation/O=tpelora tests" codesign 9
pki_ts_start tsa

cp "$PLAIN" "$OUT/unsigned.dll"
pki_sign "$PLAIN" "$OUT/maker_before.dll" maker $((KILLDATE - 1))
pki_sign "$PLAIN" "$OUT/maker_at.dll" maker "$KILLDATE"
pki_sign "$PLAIN" "$OUT/maker_after.dll" maker $((KILLDATE + 1))
pki_sign "$PLAIN" "$OUT/maker_1969.dll" maker -3600
pki_sign "$PLAIN" "$OUT/maker_nostamp.dll" maker
pki_sign "$PLAIN" "$OUT/maker_notime.dll" maker nosigningtime
pki_sign "$PLAIN" "$OUT/case.dll" case "$KILLDATE"
pki_sign "$PLAIN" "$OUT/stranger.dll" stranger "$KILLDATE"
pki_sign "$PLAIN" "$OUT/lookalike.dll" lookalike "$KILLDATE"
pki_sign "$PLAIN" "$OUT/noname.dll" noname "$KILLDATE"
pki_sign "$INITFAIL" "$OUT/initfail_at.dll" maker "$KILLDATE"
pki_alter "$OUT/maker_at.dll" "$OUT/altered.dll"

# The publisher's certificate of a year around the kill date, expired now:
# its chain counts as of a verified stamp, else now.
PKI_NOT_BEFORE=$(date -u -d "@$((KILLDATE - 86400 * 180))" '+%Y-%m-%d %H:%M:%S') PKI_DAYS=365 \
  pki_issue maker_then "/CN=$PUBLISHER/O=tpelora tests" codesign 13
pki_sign "$PLAIN" "$OUT/expired_stamped.dll" maker_then $((KILLDATE + 1))
pki_sign "$PLAIN" "$OUT/expired_nostamp.dll" maker_then

# Named exactly as the publisher, under a root of its own.
pki_root other_root "/CN=tpelora other root"
pki_issue other_maker "/CN=$PUBLISHER/O=tpelora tests" codesign 2 other_root
pki_sign "$PLAIN" "$OUT/other_root.dll" other_maker $((KILLDATE + 1))
cp "$PKI_DIR/other_root.crt" "$OUT/other_root.crt"

# The counter-signature's signing time of a file stamped before the kill date
# moved to after it, in place: the file's own signature still verifies (the
# counter-signature is not part of what it signs), the counter-signature's
# does not.
python3 - "$OUT/maker_before.dll" "$OUT/maker_retimed.dll" "$KILLDATE" <<'PY'
import datetime, sys
src, dst, kill = sys.argv[1], sys.argv[2], int(sys.argv[3])
utc = lambda t: datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%y%m%d%H%M%SZ").encode()
data = open(src, "rb").read()
old, new = b"\x17\x0d" + utc(kill - 1), b"\x17\x0d" + utc(kill + 3600)
if data.count(old) != 1:
    sys.exit("make_fixtures: the signing time of %s was found %d times" % (src, data.count(old)))
open(dst, "wb").write(data.replace(old, new))
PY

# Stamped at the kill date by a certificate without the time-stamping usage
# (a code-signing one): its responder signs with the stranger's key.
kill "$PKI_RESPONDER" && wait "$PKI_RESPONDER" 2>/dev/null || true
PKI_RESPONDER= && rm -f "$PKI_WORK/port"
pki_ts_start stranger
pki_sign "$PLAIN" "$OUT/maker_wrongtsa.dll" maker "$KILLDATE"

# The maker's content swapped for other code's, signed by the stranger: the
# maker's signer, certificates and stamp stay as they are.
pki_sign "$INITFAIL" "$PKI_WORK/evil.dll" stranger "$KILLDATE"
python3 "$HERE/transplant_signature.py" "$OUT/maker_at.dll" "$PKI_WORK/evil.dll" "$OUT/transplanted.dll" ||
  pki_fail "transplanting the maker's signature"
# One byte of the first section's raw data changed (hashed, as is the stub).
python3 - "$OUT/maker_at.dll" "$OUT/altered_section.dll" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
table = pe + 24 + optional_size
for i in range(count):
    size, raw = struct.unpack_from("<II", data, table + 40 * i + 16)
    if size:
        data[raw + size // 2] ^= 0x01
        break
else:
    sys.exit("make_fixtures: no section with raw data")
open(sys.argv[2], "wb").write(data)
PY

# The publisher's name with a tail behind an embedded NUL, and the
# publisher's name as the first of two common names.
python3 "$HERE/named_certificate.py" "$PKI_DIR/root.crt" "$PKI_DIR/root.key" "$PUBLISHER" evil.example 16 \
  "$PKI_DIR/nul_name.crt" "$PKI_DIR/nul_name.key" || pki_fail "making the certificate with an embedded NUL"
cat "$PKI_DIR/nul_name.crt" "$PKI_DIR/root.crt" >"$PKI_DIR/nul_name.chain"
pki_issue two_names "/CN=$(pki_subject_value "$PUBLISHER")/CN=tpelora second name/O=somebody else" codesign 17

# The publisher's certificate under an intermediate limited to server
# authentication, and as a control under one without usages.
cat >>"$PKI_WORK/ext.cnf" <<'CNF'
[intermediate_server]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
pki_issue server_ca "/CN=tpelora server-only intermediate" intermediate_server 18
pki_issue plain_ca "/CN=tpelora plain intermediate" intermediate 19
for ca in server_ca plain_ca; do
  pki_issue "maker_$ca" "/CN=$(pki_subject_value "$PUBLISHER")/O=tpelora tests" codesign 20 "$ca"
  cat "$PKI_DIR/maker_$ca.crt" "$PKI_DIR/$ca.crt" "$PKI_DIR/root.crt" >"$PKI_DIR/maker_$ca.chain"
done

# The publisher's certificate valid from 30 days after the kill date on.
PKI_NOT_BEFORE=$(date -u -d "@$((KILLDATE + 86400 * 30))" '+%Y-%m-%d %H:%M:%S') PKI_DAYS=7300 \
  pki_issue maker_later "/CN=$(pki_subject_value "$PUBLISHER")/O=tpelora tests" codesign 21

# ts_switch NAME: the responder signs with NAME's certificate from now on.
ts_switch() {
  kill "$PKI_RESPONDER" && wait "$PKI_RESPONDER" 2>/dev/null || true
  PKI_RESPONDER= && rm -f "$PKI_WORK/port"
  pki_ts_start "$1"
}
ts_switch tsa
pki_sign "$PLAIN" "$OUT/nul_name.dll" nul_name "$KILLDATE"
pki_sign "$PLAIN" "$OUT/two_names.dll" two_names "$KILLDATE"
pki_sign "$PLAIN" "$OUT/server_only_ca.dll" maker_server_ca "$KILLDATE"
pki_sign "$PLAIN" "$OUT/plain_ca.dll" maker_plain_ca "$KILLDATE"
# 2030-01-01, ahead of any clock these tests run on by more than a day.
pki_sign "$PLAIN" "$OUT/stamp_future.dll" maker 1893456000
pki_sign "$PLAIN" "$OUT/stamp_before_cert.dll" maker_later $((KILLDATE + 1))
# A second authority, trusted as well, under an intermediate of its own.
pki_issue tsa2_ca "/CN=tpelora second stamp authority" intermediate 22
pki_issue tsa2 "/CN=tpelora second time stamps" timestamp 23 tsa2_ca
# The responder sends its own certificate only: the intermediate comes in
# the signature's bag.
cat "$PKI_DIR/maker.chain" "$PKI_DIR/tsa2_ca.crt" >"$PKI_DIR/maker_bag.chain"
cp "$PKI_DIR/maker.key" "$PKI_DIR/maker_bag.key"
ts_switch tsa2
pki_sign "$PLAIN" "$OUT/maker_tsa2.dll" maker_bag "$KILLDATE"
printf 'CN=tpelora second stamp authority' >"$OUT/tsa2_issuer.txt"
openssl x509 -in "$PKI_DIR/tsa.crt" -noout -fingerprint -sha256 | sed 's/^.*=//; s/://g' | tr -d '\n' >"$OUT/tsa.sha256"
[ "$(wc -c <"$OUT/tsa.sha256")" = 64 ] || pki_fail "no SHA-256 thumbprint of tsa.crt"

# Forged stamps, an hour after the kill date, on the file stamped a second
# before it. Each certificate that makes one is named as the genuine one.
TSA_NAME="/CN=tpelora test time stamps"
pki_root forger_root "/CN=tpelora forger root"
pki_issue forger_tsa "$TSA_NAME" timestamp 2 forger_root
pki_issue lost_ca "/CN=tpelora test intermediate" intermediate 10
pki_issue lost_tsa "$TSA_NAME" timestamp 2 lost_ca
pki_root selfsigned_tsa "$TSA_NAME" timestamp
pki_issue ca_tsa "$TSA_NAME" timestamp_ca 11
PKI_NOT_BEFORE=$(date -u -d "@$((KILLDATE - 864000))" '+%Y-%m-%d %H:%M:%S') PKI_DAYS=1 \
  pki_issue expired_tsa "$TSA_NAME" timestamp 12
PKI_MD=sha1 pki_root sha1_root "/CN=tpelora forger root, SHA-1"
PKI_MD=sha1 pki_issue sha1_tsa "$TSA_NAME" timestamp 2 sha1_root
LATER=$((KILLDATE + 3600))
# forge IN OUT WHO [forge_stamp.py options]
forge() {
  local in=$1 out=$2 who=$3
  shift 3
  python3 "$HERE/forge_stamp.py" "$OUT/$in" "$OUT/$out" --cert "$PKI_DIR/$who.crt" \
    --key "$PKI_DIR/$who.key" "$@" || pki_fail "forging $out"
}
forge maker_before.dll restamped.dll tsa --time "$LATER"
forge maker_before.dll forged_selfroot.dll forger_tsa --time "$LATER" --bag "$PKI_DIR/forger_root.crt"
forge maker_before.dll forged_noissuer.dll lost_tsa --time "$LATER"
forge maker_before.dll forged_selfsigned.dll selfsigned_tsa --time "$LATER"
forge maker_before.dll forged_expired.dll expired_tsa --time "$LATER"
forge maker_before.dll forged_ca.dll ca_tsa --time "$LATER"
forge maker_before.dll forged_sha1.dll sha1_tsa --time "$LATER" --md sha1 --bag "$PKI_DIR/sha1_root.crt"
forge maker_before.dll forged_twotimes.dll tsa --time "$LATER" --time $((KILLDATE - 1))
forge maker_before.dll forged_twovalues.dll tsa --time "$LATER" --time $((KILLDATE - 1)) --values
forge maker_before.dll forged_ahead.dll forger_tsa --time "$LATER" --bag "$PKI_DIR/forger_root.crt" --ahead
# A time-stamping certificate under the intermediate for server
# authentication only: its chain does not allow time stamping.
pki_issue server_tsa "$TSA_NAME" timestamp 24 server_ca
forge maker_before.dll forged_server_ca.dll server_tsa --time "$LATER" --bag "$PKI_DIR/server_ca.crt"
# A forged stamp cannot set the time of the signer's chain either.
forge expired_stamped.dll expired_forged.dll forger_tsa --time "$LATER" --bag "$PKI_DIR/forger_root.crt"

# RFC 3161 tokens: by osslsigncode's built-in authority with the trusted
# time-stamping certificate, before, at and after the kill date; then made by
# forge_token.py, as anyone can add one, genuine (a SHA-1 imprint) or not.
for when in before:$((KILLDATE - 1)) at:$KILLDATE after:$((KILLDATE + 1)); do
  pki_osslsign "$PLAIN" "$OUT/token_${when%%:*}.dll" "" -certs "$PKI_DIR/maker.chain" -key "$PKI_DIR/maker.key" \
    -TSA-certs "$PKI_DIR/tsa.crt" -TSA-key "$PKI_DIR/tsa.key" -TSA-time "${when#*:}"
done
# forge_token IN OUT WHO [forge_token.py options]
forge_token() {
  local in=$1 out=$2 who=$3
  shift 3
  python3 "$HERE/forge_token.py" "$OUT/$in" "$OUT/$out" --cert "$PKI_DIR/$who.crt" --key "$PKI_DIR/$who.key" "$@" ||
    pki_fail "forging $out"
}
forge_token token_before.dll token_sha1.dll tsa --time "$LATER" --imprint sha1
forge_token token_before.dll token_selfroot.dll forger_tsa --time "$LATER" --bag "$PKI_DIR/forger_root.crt"
forge_token token_before.dll token_other_imprint.dll tsa --time "$LATER" --imprint-of "$OUT/stranger.dll"
forge_token token_before.dll token_ca.dll ca_tsa --time "$LATER"
forge_token token_before.dll token_codesign.dll stranger --time "$LATER"
forge_token token_before.dll token_future.dll tsa --time 1893456000
forge_token token_before.dll token_bad_signature.dll tsa --time "$LATER" --bad-signature
forge_token token_at.dll token_forged_first.dll forger_tsa --time "$LATER" --bag "$PKI_DIR/forger_root.crt" --ahead
# Under the trusted root but not fit to stamp: the time-stamping usage not
# marked critical, and (usage critical) a second common name.
cat >>"$PKI_WORK/ext.cnf" <<'CNF'
[timestamp_noncritical]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
pki_issue noncritical_tsa "$TSA_NAME" timestamp_noncritical 25
pki_issue two_names_tsa "$TSA_NAME/CN=tpelora second name" timestamp 26
forge_token token_before.dll token_noncritical.dll noncritical_tsa --time "$LATER"
forge_token token_before.dll token_two_names.dll two_names_tsa --time "$LATER"
# Both kinds: the legacy one is read.
forge_token maker_before.dll both_legacy_before.dll tsa --time "$LATER"
forge_token maker_at.dll both_legacy_at.dll tsa --time $((KILLDATE - 1))
# The genTime of a token before the kill date moved past it, the token's
# signature left as it was.
python3 - "$OUT/token_before.dll" "$OUT/token_retimed.dll" "$KILLDATE" <<'PY'
import datetime, sys
src, dst, kill = sys.argv[1], sys.argv[2], int(sys.argv[3])
gen = lambda t: b"\x18\x0f" + datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y%m%d%H%M%SZ").encode()
data = open(src, "rb").read()
if data.count(gen(kill - 1)) != 1:
    sys.exit("make_fixtures: the genTime of %s was found %d times" % (src, data.count(gen(kill - 1))))
open(dst, "wb").write(data.replace(gen(kill - 1), gen(kill + 3600)))
PY

# Signed messages in the place of catalog files: by the catalog signer, by
# the one only named "Microsoft Corporation", by the stranger.
printf 'catalog stand-in\n' >"$PKI_WORK/content"
for who in catalog catalog_cn stranger; do
  pki_openssl cms -sign -binary -nodetach -nosmimecap -md sha256 -in "$PKI_WORK/content" \
    -signer "$PKI_DIR/$who.crt" -inkey "$PKI_DIR/$who.key" -outform DER -out "$OUT/${who}_msg.cat"
done
cp "$PKI_DIR/root.crt" "$OUT/root.crt"
rm -rf "$PKI_DIR"

# For the loader: the maker's file behind a folder that is a symbolic link
# (a reparse point to Windows programs), and a maker-signed file without an
# extension beside an unsigned one of the same name with ".dll".
mkdir "$OUT/real" "$OUT/noext"
cp "$OUT/maker_at.dll" "$OUT/real/maker_at.dll"
ln -s real "$OUT/linked"
cp "$OUT/maker_at.dll" "$OUT/noext/corvexlib"
cp "$OUT/unsigned.dll" "$OUT/noext/corvexlib.dll"
echo "signed fixtures in $OUT"
