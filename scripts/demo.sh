#!/usr/bin/env bash
# The main job: set-up, cross-build, then a run for people to watch under Wine.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$TOP/build}
bash "$TOP/scripts/setup.sh"
echo "[demo] configuring and building in $BUILD"
cmake -S "$TOP" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD"
"$BUILD/wine-prefix"
RUN="$BUILD/wine-run"
EVENTS="$BUILD/demo.events"

if [ -x "$BUILD/tools/pelorahost.exe" ] && [ -x "$BUILD/tests/plugin/agent_service.exe" ]; then
  exec bash "$TOP/scripts/demo-plugin.sh" "$BUILD"
fi

# The logger on its own: a rotating log file and the event log.
LOG_UNIX="$BUILD/demo-log/ktlog.log"
rm -rf "$BUILD/demo-log"; mkdir -p "$BUILD/demo-log"
LOG_WIN="Z:${LOG_UNIX//\//\\}"
echo "[demo] ktlog: 40 records of 'hello from ktlog' into $LOG_UNIX (rotating at 2000 bytes)"
"$RUN" --eventlog "$EVENTS" "$BUILD/tools/ktlog.exe" --file "$LOG_WIN" --mask info,debug --max-size 2000 --count 40 \
  --app tpeloraagent "hello from ktlog"
echo "[demo] files written:"
ls -l "$BUILD/demo-log"
echo "[demo] last lines of the current file:"
tail -n 3 "$LOG_UNIX"
echo "[demo] events reported (Wine's event-log trace), first three:"
grep -E ':eventlog:ReportEventW' "$EVENTS" | head -n 3
