#!/usr/bin/env bash
# The main job: set-up, cross-build, the signed crypto library installed in
# the Wine prefix, then the plug-in DLL driven by pelorahost against the demo
# agent service "tpeloraagent" under Wine, with the events the plug-in
# reported.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$TOP/build}
bash "$TOP/scripts/build.sh" "$BUILD"
"$BUILD/wine-prefix"

RUN="$BUILD/wine-run"

echo "[demo] $(bash "$TOP/scripts/install-crypto.sh" "$BUILD")"

HOST="$BUILD/plugin/pelorahost.exe"
AGENT=$(cd "$BUILD/tests/plugin" && pwd)/agent_service.exe
AGENT_WIN="Z:${AGENT//\//\\}"
EVENTS="$BUILD/demo.events"
: > "$EVENTS"

remove_agent() {
  "$RUN" "$HOST" stop >/dev/null 2>&1 || true
  "$RUN" "$HOST" wait 5000 >/dev/null 2>&1 || true
  "$RUN" sc delete tpeloraagent >/dev/null 2>&1 || true
}
trap remove_agent EXIT

echo "[demo] installing the demo agent as service tpeloraagent"
"$RUN" sc delete tpeloraagent >/dev/null 2>&1 || true
"$RUN" sc create tpeloraagent binPath= "$AGENT_WIN" start= demand >/dev/null

step() {
  echo "[demo] pelorahost $*"
  local rc=0
  "$RUN" --eventlog "$EVENTS.step" "$HOST" "$@" || rc=$?
  cat "$EVENTS.step" >> "$EVENTS"
  # Each event the plug-in reported: its type and its one string.
  { grep -E '^[0-9a-f]+:(trace|warn|err):eventlog:ReportEventW' "$EVENTS.step" || true; } |
    sed -E 's/^[0-9a-f]+:(trace|warn|err):eventlog:ReportEventW L"(.*)"$/\1|\2/' |
    while IFS='|' read -r kind text; do
      case $kind in err) type=error ;; warn) type=warning ;; *) type=success ;; esac
      printf '         event (%s): %s\n' "$type" "$(printf '%s' "$text" | sed -E 's/\\n\\n/ | /; s/\\n/, /g')"
    done
  rm -f "$EVENTS.step"
  return $rc
}

step interfaces
step start
step status
step --service tpelora-not-installed status || true
step stop
step wait 5000
step status || true

# Encrypted records: ktlog writes them under Wine through the signed crypto
# library, and the native reader opens them with the development key's
# private half (a build with the maker's KT_LOG_PUBLIC_KEY has none here).
ENCRYPTED_WIN='C:\demo-encrypted.log'
ENCRYPTED=$("$RUN" winepath -u "$ENCRYPTED_WIN")
rm -f "$ENCRYPTED"
echo "[demo] ktlog --encrypt --file $ENCRYPTED_WIN --count 2 \"the agent's secret\""
"$RUN" "$BUILD/tools/ktlog.exe" --encrypt --file "$ENCRYPTED_WIN" --mask info --eventlog-mask off --count 2 \
  "the agent's secret"
echo "         the file as written (one header, then a '^' line per record):"
cut -c1-100 "$ENCRYPTED" | tr -d '\r' | sed 's/^/           /'
PRIVATE="$BUILD/logkey/log_private.pem"
if grep -q '^KT_LOG_PUBLIC_KEY:FILEPATH=$' "$BUILD/CMakeCache.txt" && [ -f "$PRIVATE" ]; then
  echo "[demo] ktlogdecrypt --key $PRIVATE $ENCRYPTED"
  "$BUILD/tools/native/ktlogdecrypt" --key "$PRIVATE" "$ENCRYPTED" | sed 's/^/           /'
else
  echo "[demo] built with the maker's public key: its private key reads these records"
fi
rm -f "$ENCRYPTED"
echo "[demo] done; every event is in $EVENTS"
