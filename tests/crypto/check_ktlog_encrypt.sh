#!/usr/bin/env bash
# ktlog --encrypt with the build's signed crypto library in the prefix: the
# file holds one key header and a "^" line per record and no text in the
# clear, the native reader opens it with the private key of the ktlog's log
# key (the build's development key, when it has one) and not with another,
# and the run is quiet unless -v; without the library, or with an unsigned
# file planted in its place, ktlog says so in one line.
#   check_ktlog_encrypt.sh BUILD_DIR READER PRIVATE_KEY_OR_EMPTY [KTLOG [OTHER_PRIVATE_KEY]]
# KTLOG defaults to the build's.
set -euo pipefail
BUILD=$1 READER=$2 PRIVATE=${3:-} KTLOG=${4:-$1/tools/ktlog.exe} OTHER=${5:-}
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
RUN=$BUILD/wine-run
fail() { echo "check_ktlog_encrypt: $*" >&2; exit 1; }

library() { bash "$TOP/scripts/install-crypto.sh" "$BUILD" "$@" >/dev/null; }
library
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"; library --remove' EXIT
LOG_WIN="Z:${WORK//\//\\}\\enc.log"

rc=0
"$RUN" "$KTLOG" --encrypt --file "$LOG_WIN" --mask info --eventlog-mask off --count 3 "the secret text" \
  >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 0 ] || { cat "$WORK/err" >&2; fail "ktlog --encrypt: exit $rc"; }
[ ! -s "$WORK/out" ] && [ ! -s "$WORK/err" ] || { cat "$WORK/out" "$WORK/err" >&2; fail "ktlog --encrypt is not quiet"; }
tr -d '\r' <"$WORK/enc.log" >"$WORK/lines"
[ "$(wc -l <"$WORK/lines")" = 5 ] || { cat "$WORK/lines" >&2; fail "not one header and three records"; }
grep -Eq '^<log version="1" keyIV="[A-Za-z0-9+/]{683}="/>$' <(sed -n 1p "$WORK/lines") || fail "line 1 is no key header"
[ "$(sed -n 2p "$WORK/lines")" = "^" ] || fail "line 2 is not a lone ^"
[ "$(grep -c '^\^[A-Za-z0-9+/]' "$WORK/lines")" = 3 ] || fail "not three records"
! grep -q "the secret text" "$WORK/enc.log" || fail "the text is in the clear"
if [ -n "$PRIVATE" ]; then
  "$READER" --key "$PRIVATE" "$WORK/enc.log" >"$WORK/read" || fail "the reader did not open the file"
  [ "$(grep -c 'Level: info :the secret text$' "$WORK/read")" = 3 ] || { cat "$WORK/read" >&2; fail "the records do not read back"; }
else
  echo "check_ktlog_encrypt: reading back skipped: this build's log key is the maker's (KT_LOG_PUBLIC_KEY), whose private key it does not hold; crypto.ktlog_maker_key reads back a build with a test key"
fi
if [ -n "$OTHER" ]; then
  rc=0
  "$READER" --key "$OTHER" "$WORK/enc.log" >"$WORK/read" 2>"$WORK/err" || rc=$?
  [ "$rc" = 1 ] && grep -q "the key does not open this key header" "$WORK/err" || fail "another private key opens the file"
fi

# The binding's warnings are there with -v, and do not fail the run.
rc=0
"$RUN" "$KTLOG" -v --encrypt --file "$LOG_WIN.v" --mask info --eventlog-mask off "verbose" >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 0 ] || { cat "$WORK/err" >&2; fail "ktlog -v --encrypt: exit $rc"; }
grep -q '^ktlog: warning: unable to get symbol ' "$WORK/err" || { cat "$WORK/err" >&2; fail "-v shows no binding warning"; }

# Without the library, and with an unsigned file planted in its place:
# nothing written, exit 1, and exactly one line on stderr that names where
# the library was looked for and why it was not taken.
PREDEPLOY_LIB=$("$RUN" winepath -u 'C:\Program Files\Corvex\Corvex Tidelink Wayfarer\tcorvexcrypto.dll' | tr -d '\r')
LIB_WIN='C:\Program Files\Corvex\Corvex Tidelink Wayfarer\tcorvexcrypto.dll'
library --remove
for planted in none unsigned; do
  [ "$planted" = none ] || cp "$BUILD/tests/trust/fixture_plain.dll" "$PREDEPLOY_LIB"
  rm -f "$WORK/enc.log"
  rc=0
  "$RUN" "$KTLOG" --encrypt --file "$LOG_WIN" --mask info --eventlog-mask off "lost" >"$WORK/out" 2>"$WORK/err" || rc=$?
  [ "$rc" = 1 ] || fail "ktlog --encrypt, library $planted: exit $rc, want 1"
  tr -d '\r' <"$WORK/err" >"$WORK/err.lf"
  case $planted in
    none) want="^ktlog: --encrypt needs the crypto library, looked for at ${LIB_WIN//\\/\\\\}: [A-Za-z].* \\(error 2\\)\$" ;;
    unsigned) want="^ktlog: --encrypt: the crypto library ${LIB_WIN//\\/\\\\} was refused: the file's signature does not verify: .*\\(0x800B0100\\)\$" ;;
  esac
  [ "$(wc -l <"$WORK/err.lf")" = 1 ] && grep -Eq "$want" "$WORK/err.lf" \
    || { cat "$WORK/err.lf" >&2; fail "library $planted: not the one line matching $want"; }
  [ ! -s "$WORK/out" ] || fail "library $planted: something on stdout"
  # No record without a key: the file holds at most the plain notice of the loss.
  if [ -s "$WORK/enc.log" ]; then
    tr -d '\r' <"$WORK/enc.log" >"$WORK/lines"
    [ "$(wc -l <"$WORK/lines")" = 1 ] && grep -Eq 'File: kt_log Line: 1830 Level: warn :A record could not be encrypted and was dropped' "$WORK/lines" \
      || { cat "$WORK/lines" >&2; fail "library $planted: something but the notice of the loss was written without a key"; }
  fi
  # -v shows every problem on the way, and still ends with that line.
  "$RUN" "$KTLOG" -v --encrypt --file "$LOG_WIN" --mask info --eventlog-mask off "lost" >"$WORK/out" 2>"$WORK/err" || true
  tr -d '\r' <"$WORK/err" >"$WORK/err.lf"
  [ "$(wc -l <"$WORK/err.lf")" -gt 2 ] && tail -n 1 "$WORK/err.lf" | grep -Eq "$want" \
    || { cat "$WORK/err.lf" >&2; fail "library $planted, -v: not the problems and then the line matching $want"; }
done
rm -f "$PREDEPLOY_LIB"
# Without the predeploy folder itself: the line says which folder is missing.
PREDEPLOY_DIR=$(dirname "$PREDEPLOY_LIB")
if rmdir "$PREDEPLOY_DIR" 2>/dev/null; then
  rc=0
  "$RUN" "$KTLOG" --encrypt --file "$LOG_WIN" --mask info --eventlog-mask off "lost" >"$WORK/out" 2>"$WORK/err" || rc=$?
  mkdir -p "$PREDEPLOY_DIR"
  tr -d '\r' <"$WORK/err" >"$WORK/err.lf"
  want="ktlog: --encrypt needs the crypto library in the predeploy folder ${LIB_WIN%tcorvexcrypto.dll}, which does not exist"
  [ "$rc" = 1 ] && [ "$(cat "$WORK/err.lf")" = "$want" ] || { cat "$WORK/err.lf" >&2; fail "no predeploy folder: exit $rc, want 1 and: $want"; }
fi
echo "check_ktlog_encrypt: ktlog writes encrypted records that read back, quietly, and reports a missing or refused library in one line"
