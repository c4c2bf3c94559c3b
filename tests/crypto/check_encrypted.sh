#!/usr/bin/env bash
# Encrypted logs written under Wine, read back by the native reader with the
# private key: every record of an appended file (plain lines, two keys), of
# CRLF and LF files alike, every record of every kept generation written by
# threads while the file rotated and the key changed, once and whole; and
# what the reader says of a wrong key, a damaged record, records without a
# header, and bad arguments.
#   check_encrypted.sh READER VECTORS_DIR OUT_DIR WINE_RUN TEST_PROGRAM
set -euo pipefail
READER=$1 VECTORS=$2 OUT=$3 RUN=$4 PROGRAM=$5
KEY=$VECTORS/rsa_private.pem
WORK=$(mktemp -d)
trap 'rm -rf "$WORK" "$OUT"' EXIT
fail() { echo "check_encrypted: $*" >&2; exit 1; }

rm -rf "$OUT"
"$RUN" "$PROGRAM" --gtest_brief=1 \
  --gtest_filter='EncryptedLog.WritesFilesForTheReader:EncryptedLog.ThreadsLoggingWhileTheFileRotatesAndTheKeyChanges' \
  >"$WORK/test.log" 2>&1 || { cat "$WORK/test.log" >&2; fail "the writer tests failed"; }

# expect RC STDOUT_FILE STDERR_FILE -- ARGS...
run() {
  local want=$1 out=$2 err=$3; shift 4
  local rc=0
  "$READER" "$@" >"$out" 2>"$err" || rc=$?
  [ "$rc" = "$want" ] || { cat "$err" >&2; fail "ktlogdecrypt $*: exit $rc, want $want"; }
}
# Nothing said but the counts, with nothing damaged, skipped or noticed.
quiet() { ! grep -qv '^ktlogdecrypt: records read: [0-9]*, damaged: 0, skipped: 0, loss notices: 0$' "$1"; }
record() { printf '^\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:.]{12} [0-9]{4}\\]\\[kt_test\\]Function: %s Thread Id: 0x[0-9A-F]+ File: test_kt_log_encrypted Line: %s Level: info :%s$' "$@"; }

# The appended file, with CR LF as written and with LF only.
A=$OUT/appended.log
tr -d '\r' <"$A" >"$WORK/lf.log"
for f in "$A" "$WORK/lf.log"; do
  run 0 "$WORK/out" "$WORK/err" -- --key "$KEY" "$f"
  [ "$(wc -l <"$WORK/out")" = 5 ] || { cat "$WORK/out" >&2; fail "$f: not 5 lines"; }
  sed -n 1p "$WORK/out" | grep -q 'Level: info :a plain line' || fail "$f: the plain line is not passed through"
  sed -n 2p "$WORK/out" | grep -q 'Logging system shutdown' || fail "$f: the plain shutdown line is missing"
  n=3
  for secret in "the first secret" "the second secret" "the third secret"; do
    sed -n "${n}p" "$WORK/out" | grep -Eq "$(record flagged 77 "$secret")" || { cat "$WORK/out" >&2; fail "$f: line $n is not '$secret'"; }
    n=$((n + 1))
  done
  quiet "$WORK/err" || { cat "$WORK/err" >&2; fail "$f: the reader complained"; }
done

# Threads, rotation and re-keying: each kept generation reads on its own
# (it starts with its header), every line it gives is one whole record, and
# its only lone "^" lines are those after its headers. Together they hold
# every thread's records from some point on to its last, each exactly once;
# all of them when no generation was dropped (no ".5").
T=$OUT/threads.log
gens=()
for g in 5 4 3 2 1; do [ -f "$T.$g" ] && gens+=("$T.$g"); done
gens+=("$T")
[ ${#gens[@]} -ge 2 ] || fail "the threads test did not rotate"
: >"$WORK/all"
for f in "${gens[@]}"; do
  run 0 "$WORK/out" "$WORK/err" -- --key "$KEY" "$f"
  quiet "$WORK/err" || { cat "$WORK/err" >&2; fail "$f: the reader complained"; }
  tr -d '\r' <"$f" | awk -v f="$f" '/^<log version="1" keyIV=/ { header = NR; next }
    $0 == "^" && NR != header + 1 { print f ": line " NR " is a lone ^"; bad = 1; exit }
    END { exit bad }' >&2 || fail "a record line holds no record"
  cat "$WORK/out" >>"$WORK/all"
done
whole=$(record flagged 77 'thread [0-3] record [0-9]+ [a-d]+')
bad=$(grep -Evc "$whole" "$WORK/all" || true)
[ "$bad" = 0 ] || { grep -Ev "$whole" "$WORK/all" | head -3 >&2; fail "$bad lines are not whole records"; }
dropped=0
[ -f "$T.5" ] && dropped=1
sed -E 's/.*:thread ([0-3]) record ([0-9]+) ([a-d]+)$/\1 \2 \3/' "$WORK/all" | awk -v dropped=$dropped '
  { t = $1; i = $2 + 0
    if (length($3) != 40 + (i * 7) % 90 || $3 !~ "^" substr("abcd", t + 1, 1) "+$") { print "thread " t " record " i ": its text is not whole"; bad = 1 }
    if (seen[t, i]++) { print "thread " t " record " i " is there twice"; bad = 1 }
    if (!(t in first) || i < first[t]) first[t] = i }
  END {
    for (t = 0; t < 4; t++) {
      if (!(t in first)) { print "no record of thread " t; bad = 1; continue }
      if (!dropped && first[t] != 0) { print "thread " t ": records before " first[t] " are missing"; bad = 1 }
      for (i = first[t]; i < 150; i++) if (!seen[t, i]) { print "thread " t " record " i " is missing"; bad = 1 }
    }
    exit bad }' >&2 || fail "the generations do not hold every record once"
headers=$(cat "${gens[@]}" | grep -c '^<log version="1" keyIV=' || true)
[ "$headers" -gt ${#gens[@]} ] || fail "no generation holds a second header: the key never changed while a file was open"

# A key that opens no header: said with the line, exit 1. One of another
# size, and one of the same size, which only the OAEP check can refuse.
for other in other_private.pem other4096_private.pem; do
  run 1 "$WORK/out" "$WORK/err" -- --key "$VECTORS/$other" "$A"
  grep -q "appended.log:3: the key does not open this key header" "$WORK/err" || { cat "$WORK/err" >&2; fail "$other: wrong key not reported at line 3"; }
  grep -q "appended.log:7: the key does not open this key header" "$WORK/err" || fail "$other: wrong key not reported at line 7"
  grep -q "a plain line" "$WORK/out" || fail "$other: plain lines not passed through with a wrong key"
  ! grep -q "secret" "$WORK/out" || fail "$other: a record read with the wrong key"
done

# A damaged record (cut short, as by a crash mid-write): said with its line,
# and the records after it still come. The format has no integrity check, so
# a changed character in an earlier block decrypts to other text unnoticed.
awk 'NR == 6 { sub(/.....\r?$/, "") } { print }' "$A" >"$WORK/damaged.log"
run 1 "$WORK/out" "$WORK/err" -- --key "$KEY" "$WORK/damaged.log"
grep -q "damaged.log:6: damaged record" "$WORK/err" || { cat "$WORK/err" >&2; fail "damaged record not reported at line 6"; }
grep -q "the third secret" "$WORK/out" || fail "reading stopped at the damaged record"
grep -q "the first secret" "$WORK/out" || fail "the record before the damaged one is missing"

# Records before any header.
sed '3,4d' "$A" >"$WORK/headless.log"
run 1 "$WORK/out" "$WORK/err" -- --key "$KEY" "$WORK/headless.log"
grep -q "headless.log:3: records before any key header" "$WORK/err" || { cat "$WORK/err" >&2; fail "records without a header not reported"; }
grep -q "the third secret" "$WORK/out" || fail "the records under the later header are missing"

# Arguments.
run 0 "$WORK/out" "$WORK/err" -- --help
grep -q "Usage: ktlogdecrypt --key PRIVATE.pem FILE" "$WORK/out" || fail "--help"
run 2 "$WORK/out" "$WORK/err" -- "$A"
run 2 "$WORK/out" "$WORK/err" -- --key "$KEY"
run 2 "$WORK/out" "$WORK/err" -- --key "$VECTORS/rsa_public.pem" "$A"
run 2 "$WORK/out" "$WORK/err" -- --key "$KEY" --bogus "$A"
run 1 "$WORK/out" "$WORK/err" -- --key "$KEY" "$WORK/no-such.log"
echo "check_encrypted: the reader reads every record, and says what it cannot"
