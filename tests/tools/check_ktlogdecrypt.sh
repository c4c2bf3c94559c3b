#!/usr/bin/env bash
# The log reader through one table of cases, run once for the native reader
# and once for ktlogdecrypt.exe under Wine (beside the crypto library, as in
# the package's bin/): files made here with the openssl command in the
# logger's format, read with a test key; what the reader prints, what it
# says, the counts it gives and its exit status. The files the logger's
# faults leave (a full disk, a failed key header, a torn line, two runs in
# one file) are one table of their own, which ktlogdecrypt.exe must read
# byte for byte as the native reader does. Then the native reader's memory
# at exit (no key text, number or passphrase in its core), and where
# ktlogdecrypt.exe takes its crypto library from (never the current folder).
#   check_ktlogdecrypt.sh native READER
#   check_ktlogdecrypt.sh wine READER.exe CRYPTO_DLL WINE_RUN NATIVE_READER OBJDUMP PLANTED_DLL
set -euo pipefail
KIND=$1 READER=$2
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# In the test's own folder, not the system's temporary one: the verified
# loader refuses a path through a mount point, and under Wine a tmpfs /tmp
# is one.
WORK=$(mktemp -d "$PWD/ktlogdecrypt.XXXXXX")
trap 'exec 3>&-; rm -rf "$WORK"' EXIT
fail() { echo "check_ktlogdecrypt ($KIND): $*" >&2; exit 1; }
command -v openssl >/dev/null || fail "openssl not found"

if [ "$KIND" = wine ]; then
  mkdir "$WORK/bin"
  cp "$READER" "$WORK/bin/ktlogdecrypt.exe"
  cp "$3" "$WORK/bin/tcorvexcrypto.dll"
  READ=("$4" "$WORK/bin/ktlogdecrypt.exe")
  NATIVE=$5 OBJDUMP=$6 PLANTED=$7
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
# A record as the logger makes it: its layout, then the message.
LAYOUT='[Sat Jan 02 18:07:37.123 2027][tpeloraagent]Function: main Thread Id: 0x1A2C File: test Line: 7 Level: info :'
encrypt_with() { printf '%b' "$3" | openssl enc -aes-256-cbc -K "$1" -iv "$2" | base64 -w0; }
raw_record() { printf '^%s\r\n' "$(encrypt_with $KEY $IV "$1")"; }
record() { raw_record "$LAYOUT$1"; }
plain() { printf '%s\r\n' "$1"; }
NOTICE='[Sat Jan 02 18:07:38.000 2027][tpeloraagent]Function: kt_log_encrypt_text Thread Id: 0x1A2C File: kt_log Line: 1830 Level: warn :A record could not be encrypted and was dropped, as are the ones after it until one can be written'
# What the reader says at the end: read, damaged, skipped, loss notices.
counts() { echo "ktlogdecrypt: records read: $1, damaged: $2, skipped: $3, loss notices: $4"; }

{ header; record "the first record"; plain "a plain line"; record "the second record"; } >good.log
# Base64 broken, then a good header: what is below it reads again.
{ header_of "${HEADER:0:20}*${HEADER:21}"; record "lost"; plain "a plain line"; header; record "the second record"; } \
  >damaged_header.log
{ header_of "$(bytes "$KEY$IV" | wrap | base64 -d | head -c 255 | base64 -w0)"; record "lost"; } >short_header.log
{ header_of "$(bytes "$KEY" | wrap)"; record "lost"; } >key_only_header.log
# The longest text the logger encrypts (a record cut at the end of its
# buffer, with its terminating zero) makes the longest line it writes.
longest=$(head -c $((4095 - ${#LAYOUT})) /dev/zero | tr '\0' x)
{ header; record "$longest\\0"; } >longest.log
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
# Control characters in a record and in a plain line; only the tab stays, and
# a record's own line ends do not split it. Bytes that are not UTF-8 (C1
# bytes alone, an overlong form, a surrogate, beyond U+10FFFF, a cut
# sequence, 0xFF) are escaped; UTF-8 stays.
{ header; record 'bell\a esc\033[31m red cr\r over\ttab del\x7f c1\xc2\x9b utf8 \xc3\xa9\r\nsecond line';
  record 'raw \x9b\x9c\x9d overlong \xc0\x9b \xe0\x80\xaf surrogate \xed\xa0\x80 big \xf4\x90\x80\x80 cut \xe2\x82 ff \xff euro \xe2\x82\xac smile \xf0\x9f\x98\x80 lf\nend';
  plain $'plain \e]0;title\a \x9b'; } >control.log
printf '%s\n' "${LAYOUT}bell\\x07 esc\\x1B[31m red cr\\x0D over	tab del\\x7F c1\\xC2\\x9B utf8 é\\x0D\\x0Asecond line" \
  "${LAYOUT}raw \\x9B\\x9C\\x9D overlong \\xC0\\x9B \\xE0\\x80\\xAF surrogate \\xED\\xA0\\x80 big \\xF4\\x90\\x80\\x80 cut \\xE2\\x82 ff \\xFF euro € smile 😀 lf\\x0Aend" \
  '(plain) plain \x1B]0;title\x07 \x9B' >control.want

# run EXIT ARGS...: the reader's exit status must be EXIT; its output (line
# ends made LF) in out, what it said in err.
run() {
  local want=$1 rc=0; shift
  "${READ[@]}" "$@" >out.raw 2>err.raw || rc=$?
  sed 's/\r$//' out.raw >out
  sed 's/\r$//' err.raw >err
  [ "$rc" = "$want" ] || { cat err >&2; fail "ktlogdecrypt $*: exit $rc, want $want"; }
}
says() { grep -qF -- "$1" err || { cat err >&2; fail "$2: the reader does not say '$1'"; }; }
prints() { grep -qF -- "$1" out || { cat out >&2; fail "$2: '$1' is not printed"; }; }
withholds() { ! grep -qF -- "$1" out || fail "$2: '$1' is printed"; }

# name | exit | file | counts (read damaged skipped notices) | what it says (empty: nothing else) |
#   what it prints (;-separated) | what it must not print
lost="the records after it are read only where a key read before opens them"
cases=(
  "good|0|good.log|2 0 0 0||the first record;(plain) a plain line;the second record|"
  "damaged header|1|damaged_header.log|1 0 1 0|damaged_header.log:1: damaged key header: $lost|the second record|lost"
  "header of the wrong length|1|short_header.log|0 0 1 0|short_header.log:1: the key does not open this key header: it holds 255 bytes, a block of this key is 256||lost"
  "header that opens to no key and IV|1|key_only_header.log|0 0 1 0|key_only_header.log:1: damaged key header: it opens to 32 bytes, not a key and IV||lost"
  "longest record|0|longest.log|1 0 0 0||${longest:0:4000}|"
  "overlong line|1|overlong.log|2 1 0 0|overlong.log:4: damaged line: longer than any key header or record can be (5485 characters); skipped|the second record|AAAA"
  "huge line|1|huge.log|1 1 0 0|huge.log:3: damaged line: longer than any key header or record|the second record|AAAA"
  "overlong header|1|overlong_header.log|1 0 1 0|overlong_header.log:1: damaged key header: longer than a header can be|the second record|lost"
  "a name in any script|0|journal-é-日本.log|2 0 0 0||the second record|"
  "directory|1|logs.d|0 0 0 0|logs.d: is a directory, not a log file||"
  "read error|1|/proc/self/mem|0 0 0 0|/proc/self/mem: read error at line 1: ||"
  "empty file|1|empty.log|0 0 0 0|empty.log: is empty: no key header and no record||"
  "no header and no record|1|plain.log|0 0 0 0|plain.log: holds no key header and no record: not an encrypted log|(plain) a plain line;(plain) another|"
)
# check_row ROW: runs the reader on the row's file and checks the row.
check_row() {
  local name want file count said printed withheld
  IFS='|' read -r name want file count said printed withheld <<<"$1"
  if [ "$name" = "huge line" ] && [ "$KIND" = native ]; then
    # Far less memory than the line: it must not be held whole.
    (ulimit -v 40000; run "$want" --key key.pem $file) || exit 1
  else
    run "$want" --key key.pem $file
  fi
  # shellcheck disable=SC2086
  tail -n 1 err | grep -qxF "$(counts $count)" || { cat err >&2; fail "$name: not the counts $count"; }
  if [ -n "$said" ]; then
    IFS=';' read -ra lines <<<"$said"
    for line in "${lines[@]}"; do says "$line" "$name"; done
  else
    [ "$(wc -l <err)" = 1 ] || { cat err >&2; fail "$name: the reader complained"; }
  fi
  IFS=';' read -ra lines <<<"$printed"
  for line in "${lines[@]}"; do prints "$line" "$name"; done
  [ -z "$withheld" ] || withholds "$withheld" "$name"
}
for row in "${cases[@]}"; do check_row "$row"; done

# Files as the logger's faults leave them. A second record key, in headers
# for this private key and for another one.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem 2>/dev/null
openssl pkey -in other.pem -pubout -out other_pub.pem
KEY2=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf
IV2=0f1e2d3c4b5a69788796a5b4c3d2e1f0
HEADER2=$(bytes "$KEY2$IV2" | wrap)
HEADER_OTHER=$(bytes "$KEY2$IV2" | openssl pkeyutl -encrypt -pubin -inkey other_pub.pem -pkeyopt rsa_padding_mode:oaep | base64 -w0)
record2() { printf '^%s\r\n' "$(encrypt_with $KEY2 $IV2 "$LAYOUT$1")"; }
# A line cut short by a full disk or a crash: no line end.
torn() { printf '%s' "${1:0:40}"; }
# A record of the second key that this file's key also decrypts with valid
# padding, as one in a few hundred does: only its layout tells it apart.
for i in $(seq 1 3000); do
  chance=$(encrypt_with $KEY2 $IV2 "${LAYOUT}theirs by chance $i")
  printf '%s' "$chance" | base64 -d | openssl enc -d -aes-256-cbc -K $KEY -iv $IV >/dev/null 2>&1 && break
  chance=
done
[ -n "$chance" ] || fail "no record of the second key passes the first key's padding check"

plain "$NOTICE" >notice_only.log
{ header; record "record A"; torn "$(record "record B")"; record "record C"; record "record D"; } >glued_record.log
{ header; record "old run"; torn "$(record "old torn")"; header_of "$HEADER2"; record2 "new run 1"; record2 "new run 2"; } \
  >new_run.log
{ header; record "mine"; torn "$(record "mine torn")"; header_of "$HEADER_OTHER"; record2 "theirs 1"; record2 "theirs 2";
  printf '^%s\r\n' "$chance"; } >wrong_key_run.log
cut_header=$(header_of "$HEADER2")
{ header; record "before"; printf '%s\r\n' "${cut_header:0:300}"; record "after 1"; record "after 2"; } >torn_rekey.log
{ header; record "gen 1"; } >rotated.log.1
record "gen 2" >rotated.log
{ header; record "one"; plain "a plain line"; record "two"; } >plain_lines.log
{ header; raw_record "no layout here"; record "with layout"; } >no_layout.log
{ header; record "before"; plain "$NOTICE"; record "after"; } >notice_among.log
{ header; record "record A"; torn "$(record "record B")"; plain "$NOTICE"; record "record C"; } >glued_notice.log

faults=(
  "notice only|1|notice_only.log|0 0 0 1|notice_only.log:1: loss notice: the logger dropped records here|(plain) ${NOTICE:0:80}|"
  "a record glued onto a torn one|1|glued_record.log|3 1 0 0|glued_record.log:4: torn record: cut short|record A;record C;record D|record B"
  "a new run glued onto a torn line|1|new_run.log|3 1 0 0|new_run.log:4: torn record: cut short|old run;new run 1;new run 2|old torn"
  "a run of another key glued on|1|wrong_key_run.log|1 1 3 0|wrong_key_run.log:4: the key does not open this key header;wrong_key_run.log:6: records after an unusable key header that no key read before opens: skipped|mine|theirs"
  "a re-key header cut short|1|torn_rekey.log|3 0 0 0|torn_rekey.log:4: damaged key header: $lost|before;after 1;after 2|"
  "a rotation whose header failed|0|rotated.log.1 rotated.log|2 0 0 0||gen 1;gen 2|"
  "plain lines|0|plain_lines.log|2 0 0 0||one;(plain) a plain line;two|"
  "a record without the layout|1|no_layout.log|1 1 0 0|no_layout.log:3: damaged record: it does not decrypt to a record|with layout|no layout here"
  "a loss notice among records|1|notice_among.log|2 0 0 1|notice_among.log:4: loss notice: the logger dropped records here|before;(plain) ${NOTICE:0:80};after|"
  "a notice glued onto a torn record|1|glued_notice.log|2 1 0 1|glued_notice.log:4: torn record: cut short;glued_notice.log:4: loss notice|record A;(plain) ${NOTICE:0:80};record C|record B"
)
for row in "${faults[@]}"; do
  check_row "$row"
  IFS='|' read -r name _ file _ <<<"$row"
  [ "$(grep -vcF "$LAYOUT" out)" = "$(grep -c '^(plain) ' out || true)" ] || { cat out >&2; fail "$name: a line that is no record is printed"; }
  if [ "$KIND" = wine ]; then
    # Byte for byte as the native reader, but for the line ends.
    rc=0
    "$NATIVE" --key key.pem $file >native.out 2>native.err || rc=$?
    cmp -s out native.out && cmp -s err native.err || { diff out native.out >&2; diff err native.err >&2;
      fail "$name: ktlogdecrypt.exe does not read as the native reader"; }
  fi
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
if [ "$KIND" = native ]; then
  # The reader's memory as it exits (after main, before the C library's exit
  # handlers), read key and protected key with the passphrase typed: none of
  # the key's PEM lines, private exponent, primes or their CRT values (in
  # either byte order), nor the passphrase.
  command -v gdb >/dev/null || fail "gdb not found"
  SECRET=core-passphrase-7f3a9c1e
  openssl pkey -in key.pem -aes256 -passout pass:$SECRET -out core_protected.pem
  printf '%s\n' 'set breakpoint pending on' 'set pagination off' 'set confirm off' 'break exit' 'run' \
    'gcore core.dump' 'kill' 'quit' >core.gdb
  in_core() {
    python3 - core.dump "$@" <<'PY' || { cat gdb.out >&2; fail "the reader's memory at exit holds the key"; }
import re, subprocess, sys
core = open(sys.argv[1], 'rb').read()
key, pems, secret = sys.argv[2], sys.argv[3:-1], sys.argv[-1]
if b'good.log' not in core:
    sys.exit('the core does not hold the reader\'s memory')
found = []
for pem in pems:
    lines = [l for l in open(pem).read().split('\n') if l and not l.startswith('-----') and ':' not in l]
    found += ['%s line %d' % (pem, i) for i, l in enumerate(lines) if l.encode() in core]
text = subprocess.run(['openssl', 'rsa', '-in', key, '-noout', '-text'], capture_output=True, text=True).stdout
for name in ['privateExponent', 'prime1', 'prime2', 'exponent1', 'exponent2', 'coefficient']:
    value = bytes.fromhex(re.sub(r'[\s:]', '', re.search(name + r':\s*\n((?:\s+[0-9a-f:]+\n)+)', text).group(1))).lstrip(b'\0')
    for form in (value, value[::-1]):
        if any(form[i:i + 16] in core for i in range(0, len(form) - 15, 16)):
            found.append(name)
if secret and secret.encode() in core:
    found.append('the passphrase')
if found:
    sys.exit('in the core: ' + ', '.join(sorted(set(found))))
PY
  }
  rm -f core.dump
  gdb -batch -nx -x core.gdb --args "$READER" --key key.pem good.log >gdb.out 2>&1 || true
  in_core key.pem key.pem ""
  rm -f core.dump
  python3 "$HERE/on_terminal.py" "Passphrase for core_protected.pem" $SECRET gdb.out gdb.err -- \
    gdb -batch -nx -x core.gdb --args "$READER" --key core_protected.pem good.log || true
  grep -q "records read: 2" gdb.out gdb.err || { cat gdb.out gdb.err >&2; fail "the protected key was not read under gdb"; }
  in_core key.pem key.pem core_protected.pem $SECRET
fi

if [ "$KIND" = wine ]; then
  # ktlogdecrypt.exe imports operating-system DLLs only, and takes the crypto
  # library only through the verified loader, from its own folder or the
  # predeploy folder: a library planted in the current folder, or one not
  # the maker's beside it, is never loaded (it would leave a marker).
  "$OBJDUMP" -p "$WORK/bin/ktlogdecrypt.exe" | sed -n 's/^\tDLL Name: //p' >imports
  ! grep -viE '^(advapi32|kernel32|msvcrt|user32|crypt32|wintrust|shell32|ole32|shlwapi|ws2_32|ntdll|version|bcrypt)\.dll$' \
    imports || fail "ktlogdecrypt.exe imports what is not an operating-system DLL"
  mkdir markers planted bin2 bin3
  cp "$PLANTED" planted/tcorvexcrypto.dll
  cp "$WORK/bin/ktlogdecrypt.exe" bin2/
  cp "$PLANTED" bin2/tcorvexcrypto.dll
  cp "$WORK/bin/ktlogdecrypt.exe" bin3/
  export KT_PLANTED_MARKERS="Z:${WORK//\//\\}\\markers"
  rc=0
  (cd planted && "${READ[@]}" --key ../key.pem ../good.log) >out 2>err || rc=$?
  [ "$rc" = 0 ] || { cat err >&2; fail "run from a folder holding a planted library: exit $rc"; }
  prints "the second record" "run from a folder holding a planted library"
  [ -z "$(ls markers)" ] || fail "run from a folder holding a planted library: it was loaded"
  # None beside the reader: the planted one in the current folder is still
  # not taken (the predeploy folder's, if there is one, is).
  rc=0
  (cd planted && "${READ[0]}" "$WORK/bin3/ktlogdecrypt.exe" --key ../key.pem ../good.log) >out 2>err || rc=$?
  [ -z "$(ls markers)" ] || fail "run from a folder holding a planted library, none beside the reader: it was loaded"
  [ "$rc" = 0 ] || { [ "$rc" = 2 ] && grep -q "bin3\\\\tcorvexcrypto.dll: not found" err; } ||
    { cat err >&2; fail "run from a folder holding a planted library, none beside the reader: exit $rc"; }
  rc=0
  "${READ[0]}" "$WORK/bin2/ktlogdecrypt.exe" --key key.pem good.log >out 2>err || rc=$?
  [ -z "$(ls markers)" ] || fail "a library beside the reader that is not the maker's was loaded"
  says "bin2\\tcorvexcrypto.dll: refused: the file's signature does not verify" "a library beside the reader that is not the maker's"
  # Without the maker's library in the predeploy folder, nothing to read with.
  [ "$rc" = 0 ] || [ "$rc" = 2 ] || { cat err >&2; fail "a library beside the reader that is not the maker's: exit $rc"; }
  unset KT_PLANTED_MARKERS
fi
echo "check_ktlogdecrypt ($KIND): every case as it should be"
