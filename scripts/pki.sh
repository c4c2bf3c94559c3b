# shellcheck shell=bash
# PKI and Authenticode signing helpers, sourced by the build's signing
# (sign-pe.sh) and the tests' fixture scripts. Needs openssl and osslsigncode;
# the local time-stamp responder also python3 and faketime.
#
#   pki_need TOOL...                       fails unless every TOOL is installed
#   pki_begin [DIR]                        keys and certificates go to DIR, scratch
#                                          files to a new PKI_WORK
#   pki_end                                stops the responder, removes PKI_WORK
#                                          (set it as the EXIT trap)
#   pki_root NAME SUBJECT [PROFILE]        a self-signed test root DIR/NAME.{key,crt}
#                                          (PROFILE as for pki_issue, default root)
#   pki_issue NAME SUBJECT PROFILE SERIAL [ROOT]
#                                          DIR/NAME.{key,crt,chain} issued by ROOT
#                                          (default "root"); PROFILE is codesign,
#                                          timestamp, intermediate (a CA under
#                                          the root) or timestamp_ca (a CA that
#                                          also carries the time-stamping usage)
# Certificates are valid for PKI_DAYS (default 3650) from now, or from
# PKI_NOT_BEFORE ("YYYY-MM-DD HH:MM:SS" UTC, made under faketime) when set,
# and signed with PKI_MD (default sha256).
#   pki_ts_start NAME                      starts ts_responder.py with DIR/NAME's
#                                          certificate; sets PKI_TSA to its URL
#   pki_sign IN OUT NAME [STAMP]           signs with DIR/NAME.{chain,key}; STAMP
#                                          (seconds since 1970 or "nosigningtime")
#                                          adds a legacy counter-signature from
#                                          the responder, none without it
#   pki_osslsign IN OUT URL CREDENTIAL...  osslsigncode sign with the given
#                                          credential options and, unless URL is
#                                          empty, a legacy stamp from URL
#   pki_alter IN OUT                       OUT: the signed IN with one hashed byte
#                                          changed
#   pki_subject_value TEXT                 TEXT escaped for a -subj value
# PKI_ME names the caller in error messages.

PKI_HOME=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PKI_ME=${PKI_ME:-$(basename "$0")}
PKI_DIR=
PKI_WORK=
PKI_TSA=
PKI_RESPONDER=

pki_fail() { printf '%s: %s\n' "$PKI_ME" "$*" >&2; exit 1; }

pki_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || pki_fail "$tool not found (scripts/setup.sh installs it)"
  done
}

pki_begin() {
  PKI_DIR=${1:-}
  [ -z "$PKI_DIR" ] || mkdir -p "$PKI_DIR"
  PKI_WORK=$(mktemp -d)
  cat >"$PKI_WORK/ext.cnf" <<'CNF'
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
[intermediate]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[timestamp_ca]
basicConstraints = critical, CA:true
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
}

# Keeps the caller's exit status: an EXIT trap that does not call exit
# leaves it alone.
pki_end() {
  if [ -n "$PKI_RESPONDER" ]; then
    kill "$PKI_RESPONDER" 2>/dev/null || true
    wait "$PKI_RESPONDER" 2>/dev/null || true
    PKI_RESPONDER=
  fi
  [ -z "$PKI_WORK" ] || rm -rf "$PKI_WORK"
  PKI_WORK=
}

# In -subj, "/" and "+" separate names and a backslash escapes.
pki_subject_value() {
  local v=${1//\\/\\\\}
  v=${v//\//\\/}
  printf '%s' "${v//+/\\+}"
}

pki_openssl() {
  openssl "$@" >"$PKI_WORK/openssl.log" 2>&1 || { cat "$PKI_WORK/openssl.log" >&2; pki_fail "openssl $1"; }
}

# openssl for a certificate: from PKI_NOT_BEFORE when set.
pki_openssl_dated() {
  if [ -n "${PKI_NOT_BEFORE:-}" ]; then
    TZ=UTC faketime -f "@$PKI_NOT_BEFORE" openssl "$@" >"$PKI_WORK/openssl.log" 2>&1 ||
      { cat "$PKI_WORK/openssl.log" >&2; pki_fail "openssl $1 (dated $PKI_NOT_BEFORE)"; }
  else
    pki_openssl "$@"
  fi
}

# Private keys readable by their owner only.
pki_root() {
  (umask 077; pki_openssl_dated req -x509 -newkey rsa:2048 -nodes -keyout "$PKI_DIR/$1.key" \
    -out "$PKI_DIR/$1.crt" -days "${PKI_DAYS:-3650}" "-${PKI_MD:-sha256}" -utf8 -subj "$2" \
    -config "$PKI_WORK/ext.cnf" -extensions "${3:-root}" -set_serial 1) || exit 1
}

pki_issue() {
  local ca=${5:-root}
  (umask 077; pki_openssl req -new -newkey rsa:2048 -nodes -keyout "$PKI_DIR/$1.key" -out "$PKI_WORK/$1.csr" \
    -utf8 -subj "$2" -config "$PKI_WORK/ext.cnf") || exit 1
  pki_openssl_dated x509 -req -in "$PKI_WORK/$1.csr" -CA "$PKI_DIR/$ca.crt" -CAkey "$PKI_DIR/$ca.key" \
    -set_serial "$4" -days "${PKI_DAYS:-3650}" "-${PKI_MD:-sha256}" -extfile "$PKI_WORK/ext.cnf" -extensions "$3" \
    -out "$PKI_DIR/$1.crt"
  cat "$PKI_DIR/$1.crt" "$PKI_DIR/$ca.crt" >"$PKI_DIR/$1.chain"
}

pki_ts_start() {
  python3 "$PKI_HOME/ts_responder.py" "$PKI_DIR/$1.crt" "$PKI_DIR/$1.key" "$PKI_WORK/port" \
    2>"$PKI_WORK/responder.log" &
  PKI_RESPONDER=$!
  local _
  for _ in $(seq 100); do [ -s "$PKI_WORK/port" ] && break; sleep 0.1; done
  [ -s "$PKI_WORK/port" ] || { cat "$PKI_WORK/responder.log" >&2; pki_fail "time-stamp responder did not start"; }
  PKI_TSA="http://127.0.0.1:$(cat "$PKI_WORK/port")"
}

pki_osslsign() {
  local in=$1 out=$2 url=$3 stamp=()
  shift 3
  [ -z "$url" ] || stamp=(-t "$url")
  rm -f "$out"
  osslsigncode sign "$@" -h sha256 "${stamp[@]}" -in "$in" -out "$out" >"$PKI_WORK/sign.log" 2>&1 || {
    cat "$PKI_WORK/sign.log" >&2
    [ ! -s "$PKI_WORK/responder.log" ] || cat "$PKI_WORK/responder.log" >&2
    rm -f "$out"
    pki_fail "signing $(basename "$out")"
  }
}

pki_sign() {
  local url=
  if [ $# -ge 4 ]; then
    [ -n "$PKI_TSA" ] || pki_fail "pki_sign with a stamp needs pki_ts_start first"
    url="$PKI_TSA/$4"
  fi
  pki_osslsign "$1" "$2" "$url" -certs "$PKI_DIR/$3.chain" -key "$PKI_DIR/$3.key"
}

# Byte 78 is in the DOS stub's text: hashed, unlike the checksum and the
# signature itself.
pki_alter() {
  cp "$1" "$2"
  printf 't' | dd of="$2" bs=1 seek=78 conv=notrunc status=none
  ! cmp -s "$1" "$2" || pki_fail "altering $(basename "$1") changed nothing"
}
