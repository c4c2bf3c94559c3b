#!/usr/bin/env bash
# ktlog --encrypt with the build's signed crypto library in the prefix: the
# file holds one key header and a "^" line per record and no text in the
# clear, the native reader opens it with the development key (when the build
# has one), and without the library ktlog reports the header failure.
#   check_ktlog_encrypt.sh BUILD_DIR READER PRIVATE_KEY_OR_EMPTY
set -euo pipefail
BUILD=$1 READER=$2 PRIVATE=${3:-}
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
RUN=$BUILD/wine-run
KTLOG=$BUILD/tools/ktlog.exe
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
tr -d '\r' <"$WORK/enc.log" >"$WORK/lines"
[ "$(wc -l <"$WORK/lines")" = 5 ] || { cat "$WORK/lines" >&2; fail "not one header and three records"; }
grep -Eq '^<log version="1" keyIV="[A-Za-z0-9+/]{683}="/>$' <(sed -n 1p "$WORK/lines") || fail "line 1 is no key header"
[ "$(sed -n 2p "$WORK/lines")" = "^" ] || fail "line 2 is not a lone ^"
[ "$(grep -c '^\^[A-Za-z0-9+/]' "$WORK/lines")" = 3 ] || fail "not three records"
! grep -q "the secret text" "$WORK/enc.log" || fail "the text is in the clear"
if [ -n "$PRIVATE" ]; then
  "$READER" --key "$PRIVATE" "$WORK/enc.log" >"$WORK/read" || fail "the reader did not open the file"
  [ "$(grep -c 'Level: info :the secret text$' "$WORK/read")" = 3 ] || { cat "$WORK/read" >&2; fail "the records do not read back"; }
fi

# Without the library: nothing written, the failure reported, exit 1.
library --remove
rm -f "$WORK/enc.log"
rc=0
"$RUN" "$KTLOG" --encrypt --file "$LOG_WIN" --mask info --eventlog-mask off "lost" >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 1 ] || fail "ktlog --encrypt without the library: exit $rc, want 1"
grep -q "ktlog: error: Failed to log key info" "$WORK/err" || { cat "$WORK/err" >&2; fail "the header failure is not reported"; }
[ ! -s "$WORK/enc.log" ] || fail "something was written without a key"
echo "check_ktlog_encrypt: ktlog writes encrypted records that read back, and reports a missing library"
