#!/usr/bin/env bash
# ktlog from a build configured as the maker configures its own: a log key
# given as KT_LOG_PUBLIC_KEY (a test key pair here). A small build of ktlog
# alone beside this one; its encrypted file reads back with the test key's
# private half, and not with this build's development key.
#   check_ktlog_maker_key.sh SOURCE_DIR GENERATOR TPELORA_CACHE PUBLISHER KILLDATE BUILD_DIR READER
#                            TEST_PUBLIC TEST_PRIVATE [DEVELOPMENT_PRIVATE]
set -euo pipefail
SRC=$1 GENERATOR=$2 CACHE=$3 PUBLISHER=$4 KILLDATE=$5 BUILD=$6 READER=$7 PUBLIC=$8 PRIVATE=$9 DEVELOPMENT=${10:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "check_ktlog_maker_key: $*" >&2; exit 1; }

cmake -S "$SRC" -B "$WORK/build" -G "$GENERATOR" -DTPELORA_CACHE="$CACHE" -DTPELORA_TESTS=OFF \
  -DKT_LOG_PUBLIC_KEY="$PUBLIC" -DKT_PUBLISHER_NAME="$PUBLISHER" -DKT_DEFAULT_KILLDATE="$KILLDATE" \
  >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log" >&2; fail "configuring with the test key failed"; }
[ ! -e "$WORK/build/logkey" ] || fail "a development key pair was made although a log key was given"
cmake --build "$WORK/build" --target ktlog >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; fail "building ktlog failed"; }
grep -q "BEGIN PUBLIC KEY" "$WORK/build/generated/kt_log_public_key.h" || fail "no built-in key"
bash "$(dirname "${BASH_SOURCE[0]}")/check_ktlog_encrypt.sh" "$BUILD" "$READER" "$PRIVATE" "$WORK/build/tools/ktlog.exe" "$DEVELOPMENT"
echo "check_ktlog_maker_key: a build with its own log key writes logs that its private key reads"
