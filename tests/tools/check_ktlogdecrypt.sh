#!/usr/bin/env bash
# The log reader through one table of cases, run once for the native reader
# and once for ktlogdecrypt.exe under Wine (beside the crypto library, as in
# the package's bin/): files made here with the openssl command in the
# logger's format, read with a test key; what the reader prints, what it
# says, and its exit status.
#   check_ktlogdecrypt.sh native READER
#   check_ktlogdecrypt.sh wine READER.exe CRYPTO_DLL WINE_RUN
set -euo pipefail
KIND=$1 READER=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$WORK"' EXIT
fail() { echo "check_ktlogdecrypt ($KIND): $*" >&2; exit 1; }
command -v openssl >/dev/null || fail "openssl not found"

if [ "$KIND" = wine ]; then
  mkdir "$WORK/bin"
  cp "$READER" "$WORK/bin/ktlogdecrypt.exe"
  cp "$3" "$WORK/bin/tcorvexcrypto.dll"
  READ=("$4" "$WORK/bin/ktlogdecrypt.exe")
else
  READ=("$READER")
fi
cd "$WORK"

# The test key, also protected by a passphrase (PKCS #8 and the traditional
# PEM form), and a record key and IV.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
openssl pkey -in key.pem -pubout -out pub.pem
openssl pkey -in key.pem -aes256 -passout pass:sesame -out protected.pem
openssl rsa -in key.pem -aes128 -traditional -passout pass:sesame -out protected_traditional.pem 2>/dev/null
KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
IV=f0e0d0c0b0a090807060504030201000

bytes() { printf "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }
wrap() { openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:oaep | base64 -w0; }
header_of() { printf '<log version="1" keyIV="%s"/>\r\n^\r\n' "$1"; }
HEADER=$(bytes "$KEY$IV" | wrap)
header() { header_of "$HEADER"; }
record() { printf '^%s\r\n' "$(printf '%b' "$1" | openssl enc -aes-256-cbc -K $KEY -iv $IV | base64 -w0)"; }
plain() { printf '%s\r\n' "$1"; }

{ header; record "the first record"; plain "a plain line"; record "the second record"; } >good.log
# Base64 broken, then a good header: what is below it reads again.
{ header_of "${HEADER:0:20}*${HEADER:21}"; record "lost"; plain "a plain line"; header; record "the second record"; } \
  >damaged_header.log
{ header_of "$(bytes "$KEY$IV" | wrap | base64 -d | head -c 255 | base64 -w0)"; record "lost"; } >short_header.log
{ header_of "$(bytes "$KEY" | wrap)"; record "lost"; } >key_only_header.log
# The longest text the logger encrypts makes the longest line it writes.
longest=$(head -c 4096 /dev/zero | tr '\0' x)
{ header; record "$longest"; } >longest.log
{ header; record "the first record"; printf '^%s\r\n' "$(head -c 5485 /dev/zero | tr '\0' A)";
  record "the second record"; } >overlong.log
{ header; head -c $((64 << 20)) /dev/zero | tr '\0' A; printf '\r\n'; record "the second record"; } >huge.log
{ header_of "$(head -c 6000 /dev/zero | tr '\0' A)"; record "lost"; header; record "the second record"; } \
  >overlong_header.log
: >empty.log
{ plain "a plain line"; plain "another"; } >plain.log
mkdir logs.d
# Names in any script: Windows hands them over in UTF-16.
cp good.log journal-é-日本.log
cp key.pem clé-日本.pem
# Control characters in a record and in a plain line; the record's own CR LF
# and its tab stay.
{ header; record 'bell\a esc\033[31m red cr\r over\ttab del\x7f c1\xc2\x9b utf8 \xc3\xa9\r\nsecond line';
  plain $'plain \e]0;title\a'; } >control.log
printf '%s\n' 'bell\x07 esc\x1B[31m red cr\x0D over	tab del\x7F c1\xC2\x9B utf8 é' 'second line' \
  'plain \x1B]0;title\x07' >control.want

# run EXIT ARGS...: the reader's exit status must be EXIT; its output (line
# ends made LF) in out, what it said in err.
run() {
  local want=$1 rc=0; shift
  "${READ[@]}" "$@" >out.raw 2>err || rc=$?
  sed 's/\r$//' out.raw >out
  [ "$rc" = "$want" ] || { cat err >&2; fail "ktlogdecrypt $*: exit $rc, want $want"; }
}
says() { grep -qF -- "$1" err || { cat err >&2; fail "$2: the reader does not say '$1'"; }; }
prints() { grep -qF -- "$1" out || { cat out >&2; fail "$2: '$1' is not printed"; }; }
withholds() { ! grep -qF -- "$1" out || fail "$2: '$1' is printed"; }

# name | exit | file | what it says (empty: nothing) | what it prints (;-separated) | what it must not print
cases=(
  "good|0|good.log||the first record;a plain line;the second record|"
  "damaged header|1|damaged_header.log|damaged_header.log:1: damaged key header: the records up to the next header cannot be read|the second record|lost"
  "header of the wrong length|1|short_header.log|short_header.log:1: the key does not open this key header: it holds 255 bytes, a block of this key is 256||lost"
  "header that opens to no key and IV|1|key_only_header.log|key_only_header.log:1: damaged key header: it opens to 32 bytes, not a key and IV||lost"
  "longest record|0|longest.log||${longest}|"
  "overlong line|1|overlong.log|overlong.log:4: damaged line: longer than any key header or record can be (5485 characters); skipped|the second record|AAAA"
  "huge line|1|huge.log|huge.log:3: damaged line: longer than any key header or record|the second record|AAAA"
  "overlong header|1|overlong_header.log|overlong_header.log:1: damaged key header: longer than a header can be|the second record|lost"
  "a name in any script|0|journal-é-日本.log||the second record|"
  "directory|1|logs.d|logs.d: is a directory, not a log file||"
  "read error|1|/proc/self/mem|/proc/self/mem: read error at line 1: ||"
  "empty file|1|empty.log|empty.log: is empty: no key header and no record||"
  "no header and no record|1|plain.log|plain.log: holds no key header and no record: not an encrypted log|a plain line;another|"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name want file said printed withheld <<<"$row"
  if [ "$name" = "huge line" ] && [ "$KIND" = native ]; then
    # Far less memory than the line: it must not be held whole.
    (ulimit -v 40000; run "$want" --key key.pem "$file") || exit 1
  else
    run "$want" --key key.pem "$file"
  fi
  if [ -n "$said" ]; then says "$said" "$name"; else [ ! -s err ] || { cat err >&2; fail "$name: the reader complained"; }; fi
  IFS=';' read -ra lines <<<"$printed"
  for line in "${lines[@]}"; do prints "$line" "$name"; done
  [ -z "$withheld" ] || withholds "$withheld" "$name"
done

run 0 --key clé-日本.pem good.log
prints "the second record" "a key named in any script"

# Every file is read, in order, and one that fails fails the run.
run 1 --key key.pem good.log empty.log overlong.log
[ "$(grep -c 'the second record' out)" = 2 ] || fail "not every file was read"

# Control characters are escaped, tab and the record's line ends kept.
run 0 --key key.pem control.log
cmp -s out control.want || { od -c out | head -20 >&2; fail "control characters are not escaped as they should be"; }
if [ "$KIND" = wine ]; then
  # Windows line ends, and no other CR.
  [ "$(tr -cd '\r' <out.raw | wc -c)" = 3 ] || fail "not CR LF line ends"
fi

# The output cannot be written.
rc=0
"${READ[@]}" --key key.pem good.log >/dev/full 2>err || rc=$?
[ "$rc" = 1 ] || fail "writing to a full device: exit $rc, want 1"
says "the output cannot be written" "a full device"

# The passphrase: asked on the terminal, refused when wrong; without a
# terminal the reader says so and does not wait.
for key in protected.pem protected_traditional.pem; do
  rc=0
  python3 "$HERE/on_terminal.py" "Passphrase for $key" sesame out.raw err -- "${READ[@]}" --key "$key" good.log || rc=$?
  sed 's/\r$//' out.raw >out
  [ "$rc" = 0 ] || { cat err >&2; fail "$key with its passphrase: exit $rc"; }
  prints "the second record" "$key with its passphrase"
  rc=0
  python3 "$HERE/on_terminal.py" "Passphrase for $key" wrong out.raw err -- "${READ[@]}" --key "$key" good.log || rc=$?
  [ "$rc" = 2 ] || { cat err >&2; fail "$key with a wrong passphrase: exit $rc, want 2"; }
  says "ktlogdecrypt: $key: wrong passphrase" "$key with a wrong passphrase"
done
run 2 --key protected.pem good.log </dev/null
says "protected.pem is protected by a passphrase: run ktlogdecrypt on a terminal to type it" "no terminal"
mkfifo silent
exec 3<>silent
rc=0
timeout 120 "${READ[@]}" --key protected.pem good.log <silent >out 2>err || rc=$?
exec 3>&-
[ "$rc" != 124 ] || fail "a pipe no one writes to: the reader waits for a passphrase"
[ "$rc" = 2 ] || { cat err >&2; fail "a pipe no one writes to: exit $rc, want 2"; }
run 2 --key pub.pem good.log
says "pub.pem holds no RSA private key in PEM form" "a public key"

if [ "$KIND" = wine ]; then
  # A configuration that would leave OpenSSL without its algorithms (as one
  # planted in C:\usr\local\ssl could load a module of anyone's) is not read.
  printf '%s\n' 'openssl_conf = conf' '[conf]' 'providers = prov' '[prov]' 'null = null_sect' '[null_sect]' \
    'activate = 1' >planted.cnf
  rc=0
  OPENSSL_CONF="Z:${WORK//\//\\}\\planted.cnf" "${READ[@]}" --key key.pem good.log >out 2>err || rc=$?
  [ "$rc" = 0 ] || { cat err >&2; fail "with a configuration for OpenSSL in the environment: exit $rc"; }
fi
echo "check_ktlogdecrypt ($KIND): every case as it should be"
