#!/usr/bin/env bash
# A build signed with the maker's certificate but without the maker's key of
# encrypted logs stops at configuration, saying why, before a development
# key pair is made; so does one given a development key: a build's own
# development pair, a key whose private half lies beside it, one whose
# private half lies in the build tree. Given a key held apart from its
# private half, the same settings get past that check.
#   check_log_key_refusal.sh SOURCE_DIR GENERATOR TPELORA_CACHE PUBLIC_KEY PRIVATE_KEY [DEVELOPMENT_PRIVATE]
set -euo pipefail
SRC=$1 GENERATOR=$2 CACHE=$3 PUBLIC=$4 PRIVATE=$5 DEVELOPMENT=${6:-}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "check_log_key_refusal: $*" >&2; exit 1; }
# Stand-ins for the maker's files: this check comes before they are read.
touch "$WORK/maker.crt" "$WORK/maker.key" "$WORK/maker.p12"

# configure NAME ARGS...: its output in $WORK/NAME.log, its exit status in rc.
configure() {
  local name=$1; shift
  rc=0
  cmake -S "$SRC" -B "$WORK/$name" -G "$GENERATOR" -DTPELORA_CACHE="$CACHE" -DTPELORA_TESTS=OFF "$@" \
    >"$WORK/$name.log" 2>&1 || rc=$?
}
refusal='KT_LOG_PUBLIC_KEY is empty, but KT_SIGN_[A-Z0-9]+ is set: a build signed with the maker.s certificate would ship the development key'

for signing in "-DKT_SIGN_CERT=$WORK/maker.crt -DKT_SIGN_KEY=$WORK/maker.key" "-DKT_SIGN_PKCS12=$WORK/maker.p12"; do
  # shellcheck disable=SC2086
  configure refused $signing -DKT_LOG_PUBLIC_KEY=
  [ "$rc" != 0 ] || fail "$signing with no log key: configured"
  tr -s ' \n' ' ' <"$WORK/refused.log" | grep -Eq "$refusal" || { cat "$WORK/refused.log" >&2; fail "$signing: not refused for the log key"; }
  [ ! -e "$WORK/refused/logkey" ] || fail "$signing: a development key pair was made all the same"
  rm -rf "$WORK/refused"
done

# Development keys, each refused with its reason.
developed='KT_LOG_PUBLIC_KEY [^ ]+ is a development key, not the maker.s'
mkdir -p "$WORK/pair" "$WORK/apart" "$WORK/in_build/secrets"
cp "$PUBLIC" "$WORK/pair/log_public.pem"
cp "$PRIVATE" "$WORK/pair/log_private.pem"
cp "$PUBLIC" "$WORK/apart/log.pem"
cp "$PRIVATE" "$WORK/in_build/secrets/kept.key"
rows=("$WORK/pair/log_public.pem|its private half is $WORK/pair/log_private.pem|b_pair"
      "$WORK/apart/log.pem|its private half is $WORK/in_build/secrets/kept.key|in_build")
if [ -n "$DEVELOPMENT" ]; then
  # This build's own development key, in place in its build tree.
  rows+=("$(dirname "$DEVELOPMENT")/log_public.pem|it lies in the build tree|b_dev")
fi
for row in "${rows[@]}"; do
  IFS='|' read -r key reason tree <<<"$row"
  configure "$tree" "-DKT_SIGN_CERT=$WORK/maker.crt" "-DKT_SIGN_KEY=$WORK/maker.key" "-DKT_LOG_PUBLIC_KEY=$key"
  [ "$rc" != 0 ] || fail "$key: configured"
  tr -s ' \n' ' ' <"$WORK/$tree.log" | grep -Eq "$developed" || { cat "$WORK/$tree.log" >&2; fail "$key: not refused as a development key"; }
  tr -s ' \n' ' ' <"$WORK/$tree.log" | grep -qF "$reason" || { cat "$WORK/$tree.log" >&2; fail "$key: not refused for: $reason"; }
done
rm -rf "$WORK/in_build/secrets"

# With a key held apart the maker's settings meet their own checks next.
configure keyed "-DKT_SIGN_CERT=$WORK/maker.crt" "-DKT_SIGN_KEY=$WORK/maker.key" "-DKT_LOG_PUBLIC_KEY=$WORK/apart/log.pem"
tr -s ' \n' ' ' <"$WORK/keyed.log" | grep -Eq "$refusal|$developed" && { cat "$WORK/keyed.log" >&2; fail "refused although the maker's log key is given"; }
grep -q "KT_SIGN_TIMESTAMP_URL is empty" "$WORK/keyed.log" || { cat "$WORK/keyed.log" >&2; fail "with a log key: not at the signing's own checks"; }
echo "check_log_key_refusal: the maker's signing takes only the maker's log key"
