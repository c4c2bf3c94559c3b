#!/usr/bin/env bash
# Fuzzes the configuration parser natively (Linux x86-64): builds fuzz/ with
# clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer over
# TinyXML from Debian's source package, then runs each target for SECONDS
# and prints its executions per second, coverage and findings.
#   scripts/fuzz.sh [SECONDS [BUILD_DIR]]     (600 s a target; build-fuzz/)
# The corpus grows in BUILD_DIR/corpus/TARGET from the seeds in fuzz/seeds;
# what a target finds (crash, sanitizer report, leak, an input that takes
# over a second) is kept in BUILD_DIR/findings/TARGET and makes the script
# exit 1. As root it installs what it needs from Debian first (a second run
# finds it in place).
set -euo pipefail

SECONDS_EACH=${1:-600}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
BUILD=${2:-$TOP/build-fuzz}
TARGETS=(fuzz_xml_map fuzz_xml_measure fuzz_config_values)
# Beyond the depth and attribute limits (a few KiB of text); the node limit
# is held by the counts, which small texts check as well as large ones.
MAX_LEN=65536

say()  { printf '[fuzz] %s\n' "$*"; }
fail() { printf '[fuzz] FAILED: %s\n' "$*" >&2; exit 1; }

case "$SECONDS_EACH" in ''|*[!0-9]*) fail "SECONDS must be a whole number, not '$SECONDS_EACH'" ;; esac

# --- Debian packages: clang 14 with its run-time libraries (libFuzzer, the
# sanitizers), CMake, Ninja, and dpkg-dev for the TinyXML source.
PACKAGES=(clang libclang-rt-dev cmake ninja-build dpkg-dev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || fail "missing Debian packages ${missing[*]}: run as root to install them"
  say "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null || fail "apt-get update"
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null || fail "apt-get install ${missing[*]}"
fi

# --- TinyXML's source, Debian's patches applied, unpacked once per version
# into the build folder.
. "$HERE/debian-source.sh"
mkdir -p "$BUILD"
deb_src_enable || exit 1
dsc=$(deb_src_dsc tinyxml) || exit 1
TINYXML=$BUILD/tinyxml-source
if [ "$(cat "$TINYXML/.from" 2>/dev/null)" != "$dsc" ] || [ ! -f "$(cat "$TINYXML/.dir" 2>/dev/null)/tinyxml.h" ]; then
  say "unpacking Debian's TinyXML source (${dsc%.dsc})"
  rm -rf "$TINYXML"
  mkdir -p "$TINYXML"
  srcdir=$(deb_src_unpack tinyxml "$TINYXML" tinyxml.h) || exit 1
  echo "$srcdir" > "$TINYXML/.dir"
  echo "$dsc" > "$TINYXML/.from"
fi

# --- The build.
say "building the fuzz targets in $BUILD"
cmake -S "$TOP/fuzz" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DTINYXML_SOURCE_DIR="$(cat "$TINYXML/.dir")" >"$BUILD/configure.log" 2>&1 \
  || { cat "$BUILD/configure.log" >&2; fail "configuring fuzz/"; }
cmake --build "$BUILD" >"$BUILD/build.log" 2>&1 || { tail -50 "$BUILD/build.log" >&2; fail "building fuzz/"; }

# --- Hostile seeds too large or too odd to keep as files in the tree: the
# limits' edges, markup hidden in quotes, comments and CDATA, UTF-8 cut
# short or swallowing a '<', UTF-16, zero bytes, binary.
GEN=$BUILD/seeds-generated
rm -rf "$GEN"
mkdir -p "$GEN"
rep() { local i; for ((i = 0; i < $2; i++)); do printf '%s' "$1"; done; }
{ printf '<cfg>'; rep '<a>' 254; printf '1'; rep '</a>' 254; printf '</cfg>'; } > "$GEN/depth-256"
{ printf '<cfg>'; rep '<a>' 256; printf '1'; rep '</a>' 256; printf '</cfg>'; } > "$GEN/depth-257"
{ printf '<cfg>'; rep '<a>' 256; printf '<b/>'; } > "$GEN/depth-257-open"
{ printf '<cfg><LogTrace>1</LogTrace>'; rep "<a x='</a>'><!-- </a> -->" 300; } > "$GEN/depth-hidden"
{ printf "<?xml version='1.0' encoding='UTF-8'?><cfg>"; rep $'<a>\xf0</a>-' 300; } > "$GEN/depth-swallowed"
{ printf '<cfg><a'; for ((i = 0; i < 600; i++)); do printf " a%d='1'" "$i"; done; printf '>5</a></cfg>'; } > "$GEN/attributes-600"
{ printf '<cfg>'; for ((i = 0; i < 2000; i++)); do printf '<e%d>%d</e%d>' "$i" "$i" "$i"; done; printf '</cfg>'; } > "$GEN/elements-2000"
{ printf '<cfg>'; rep '<!>' 3000; rep '<a/>' 3000; printf '</cfg>'; } > "$GEN/nodes-6000"
printf '\xef\xbb\xbf<cfg><LogTrace>1\xf0' > "$GEN/cut-utf8-text"
printf "\xef\xbb\xbf<cfg a='\xf0\x9f" > "$GEN/cut-utf8-attribute"
printf '\xef\xbb\xbf<cfg><a>\xe2' > "$GEN/cut-utf8-3"
printf '<cfg>\0<LogTrace>1</LogTrace></cfg>' > "$GEN/zero-byte"
printf '\xff\xfe<\0c\0f\0g\0>\0<\0/\0c\0f\0g\0>\0' > "$GEN/utf-16"
printf '<cfg><LogTrace>\xef\xbf\xbe1\xef\xbf\xbf</LogTrace><a>\xc2\xa0\x80\xff\xf5</a></cfg>' > "$GEN/utf8-odd"
LC_ALL=C awk 'BEGIN { srand(1); for (i = 0; i < 4096; i++) printf "%c", int(rand() * 255) + 1 }' > "$GEN/binary"
LC_ALL=C awk 'BEGIN { srand(2); m = "<>/&;\x27\"=!-[]?x"; printf "<cfg>";
  for (i = 0; i < 4096; i++) printf "%s", (rand() < 0.3 ? substr(m, int(rand() * length(m)) + 1, 1) : sprintf("%c", int(rand() * 255) + 1)) }' \
  > "$GEN/binary-markup"

# --- The runs.
LOGS=$BUILD/logs
mkdir -p "$LOGS"
run() {
  local t=$1 start rc=0
  mkdir -p "$BUILD/corpus/$t" "$BUILD/findings/$t"
  start=$(date +%s)
  "$BUILD/$t" -dict="$TOP/fuzz/xml.dict" -max_len=$MAX_LEN -timeout=1 -rss_limit_mb=2048 \
    -max_total_time="$SECONDS_EACH" -print_final_stats=1 -artifact_prefix="$BUILD/findings/$t/" \
    "$BUILD/corpus/$t" "$TOP/fuzz/seeds" "$GEN" >"$LOGS/$t.log" 2>&1 || rc=$?
  echo "$rc $(( $(date +%s) - start ))" > "$LOGS/$t.result"
}
rm -f "$LOGS"/*.result
# One process a target; side by side where the machine has a core for each.
if [ "$(nproc)" -gt ${#TARGETS[@]} ]; then
  say "running ${TARGETS[*]} side by side, ${SECONDS_EACH} s each"
  for t in "${TARGETS[@]}"; do run "$t" & done
  wait
else
  say "running ${TARGETS[*]} one after another, ${SECONDS_EACH} s each"
  for t in "${TARGETS[@]}"; do run "$t"; done
fi

# --- The report.
found=0
for t in "${TARGETS[@]}"; do
  read -r rc took < "$LOGS/$t.result"
  log=$LOGS/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  artifacts=$(find "$BUILD/findings/$t" -type f | wc -l)
  say "$t: ${runs:-?} runs in ${took} s (${rate:-?} exec/s), coverage ${cov:-?} edges, ${ft:-?} features, corpus ${corp:-?} inputs"
  if [ "$rc" != 0 ] || [ "$artifacts" != 0 ]; then
    found=1
    say "$t: FINDING (exit status $rc, $artifacts file(s) in $BUILD/findings/$t):"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|ALARM|artifact_prefix|Test unit written|.*runtime error)' "$log" | head -n 20 | sed 's/^/    /' >&2
    grep -B2 -A0 'Aborted\|deadly signal' "$log" | head -n 6 | sed 's/^/    /' >&2 || true
  else
    say "$t: no findings"
  fi
done
[ "$found" = 0 ] || fail "findings above (inputs in $BUILD/findings; logs in $LOGS)"
say "no findings"
