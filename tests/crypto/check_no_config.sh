#!/usr/bin/env bash
# The crypto library reads no configuration file, so a configuration naming
# an engine (dynamic_path) or a provider module (module) loads nothing:
# ktlog --encrypt (random bytes, RSA, cipher and Base64 facades) runs with
# such a configuration planted first where OPENSSL_CONF points, then in the
# folder built into the library (on the host's root, where Wine reads a path
# that starts with "/"). The planted library leaves a marker when loaded
# (shown first through rundll32); no marker may appear, and Wine's file
# trace shows neither a configuration file nor a planted library looked for.
# The planted folder is made only where nothing but this test's leftovers is,
# and removed again; without the right to write there, or with files there
# that are not this test's, that half skips (77). The halves run as separate
# tests, so a skipped built-in folder leaves the OPENSSL_CONF half and its
# file trace counted.
#   check_no_config.sh BUILD_DIR PLANTED_DLL variable|built-in
set -euo pipefail
BUILD=$1 PLANTED=$2 HALF=${3:-}
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
RUN=$BUILD/wine-run
KTLOG=$BUILD/tools/ktlog.exe
LIBRARY=$BUILD/crypto/tcorvexcrypto.dll
NAMES=(openssl.cnf planted-engine.dll planted-provider.dll .tpeloractrl-planted)
fail() { echo "check_no_config: $*" >&2; exit 1; }
case "$HALF" in variable|built-in) ;; *) fail "the half to run is variable or built-in, not \"$HALF\"" ;; esac
skip() { echo "check_no_config: SKIPPED the built-in folder: $*"; exit 77; }
win() { printf 'Z:%s' "${1//\//\\}"; }

WORK=$(mktemp -d)
made=() planted_in=
cleanup() {
  if [ -n "$planted_in" ]; then
    for n in "${NAMES[@]}"; do rm -f "$planted_in/$n"; done
  fi
  for ((i = ${#made[@]} - 1; i >= 0; i--)); do rmdir "${made[i]}" 2>/dev/null || true; done
  rm -rf "$WORK"
  bash "$TOP/scripts/install-crypto.sh" "$BUILD" --remove >/dev/null
}
trap cleanup EXIT
bash "$TOP/scripts/install-crypto.sh" "$BUILD" >/dev/null
mkdir "$WORK/markers"
export KT_PLANTED_MARKERS
KT_PLANTED_MARKERS=$(win "$WORK/markers")

# The marker works: rundll32 loads a copy of the planted library.
cp "$PLANTED" "$WORK/probe.dll"
"$RUN" rundll32 "$(win "$WORK/probe.dll"),planted_touch" >"$WORK/probe.out" 2>&1 || true
[ -f "$WORK/markers/probe.dll.loaded" ] || { cat "$WORK/probe.out" >&2; fail "the planted library leaves no marker when loaded"; }
rm -f "$WORK/markers/probe.dll.loaded"

# plant DIR KIND: a configuration in DIR naming the planted library beside it
# as an engine or as a provider module. One kind per configuration: a module
# that fails to start ends the configuration, so the second would go untried.
plant() {
  local d=$1 kind=$2 w
  w=$(win "$d" | tr '\\' /)
  rm -f "$d/planted-engine.dll" "$d/planted-provider.dll"
  cp "$PLANTED" "$d/planted-$kind.dll"
  {
    printf 'openssl_conf = planted_init\n\n[planted_init]\n'
    if [ "$kind" = engine ]; then
      printf 'engines = planted_engines\n\n[planted_engines]\nplanted = planted_engine\n\n'
      printf '[planted_engine]\ndynamic_path = %s/planted-engine.dll\ninit = 1\n' "$w"
    else
      # The default provider stays active beside it.
      printf 'providers = planted_providers\n\n[planted_providers]\ndefault = planted_default\n'
      printf 'planted = planted_provider\n\n[planted_default]\nactivate = 1\n\n'
      printf '[planted_provider]\nmodule = %s/planted-provider.dll\nactivate = 1\n' "$w"
    fi
  } >"$d/openssl.cnf"
}

# encrypt LABEL: ktlog --encrypt under Wine's file trace; nothing planted is
# loaded or looked for, and no configuration file is opened.
encrypt() {
  local label=$1 trace=$WORK/$1.trace rc=0 loaded
  WINEDEBUG=+file "$RUN" "$KTLOG" --encrypt --file "$(win "$WORK/$label.log")" --mask info --eventlog-mask off \
    "planted $label" >"$WORK/$label.out" 2>"$trace" || rc=$?
  if [ "$rc" != 0 ]; then
    cat "$WORK/$label.out" >&2
    grep -vE '^[0-9a-f]+:(trace|warn|fixme):' "$trace" | tail -20 >&2
    fail "$label: ktlog --encrypt: exit $rc"
  fi
  grep -q '^<log version="1" keyIV=' "$WORK/$label.log" || fail "$label: no key header was written"
  # The trace is live: it shows the crypto library being opened.
  grep -qi 'tcorvexcrypto\.dll' "$trace" || fail "$label: the file trace does not show the crypto library"
  loaded=$(cd "$WORK/markers" && ls -A)
  [ -z "$loaded" ] || fail "$label: the planted library was loaded: $loaded"
  if grep -iE 'openssl\.cnf|planted-(engine|provider)\.dll' "$trace" | head -n 5 | grep .; then
    fail "$label: the crypto library looked for a configuration or a planted library"
  fi
  echo "check_no_config: $label: nothing loaded, no configuration file looked for"
}

# Where OPENSSL_CONF points (no privilege needed).
if [ "$HALF" = variable ]; then
  mkdir "$WORK/env"
  for kind in engine provider; do
    plant "$WORK/env" $kind
    OPENSSL_CONF=$(win "$WORK/env/openssl.cnf") encrypt "conf-variable-$kind"
  done
  echo "check_no_config: a configuration planted where OPENSSL_CONF points loads nothing"
  exit 0
fi

# The folder built into the library, as its version text gives it.
dir=$(grep -a -o 'OPENSSLDIR: "[^"]*"' "$LIBRARY" | head -n 1 | sed 's/^OPENSSLDIR: "\(.*\)"$/\1/')
[ -n "$dir" ] || fail "no OPENSSLDIR in $LIBRARY"
case "$dir" in
  /*) ;;
  *) skip "\"$dir\" is not a path on the host's root" ;;
esac
# One run at a time on this machine, as the folder is shared by every build
# tree: a lock on the root folder, which leaves no file behind.
exec 8</
flock -w 240 8 || fail "another run keeps its lock on / for over 240 s"
if [ -e "$dir" ]; then
  [ -d "$dir" ] || skip "$dir exists and is no folder, left alone"
  foreign=$(cd "$dir" && ls -A | grep -vxF "$(printf '%s\n' "${NAMES[@]}")" || true)
  if [ -n "$foreign" ] || { [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/.tpeloractrl-planted" ]; }; then
    skip "$dir holds files that are not this test's, left alone"
  fi
  [ -w "$dir" ] || skip "$dir is not writable by $(id -un)"
else
  # The missing folders, outermost first.
  p=$dir missing=()
  while [ ! -e "$p" ]; do missing=("$p" "${missing[@]}"); p=$(dirname "$p"); done
  [ -w "$p" ] || skip "cannot create $dir ($p is not writable by $(id -un))"
  for p in "${missing[@]}"; do mkdir "$p" || fail "mkdir $p"; made+=("$p"); done
fi
planted_in=$dir
: >"$dir/.tpeloractrl-planted"
for kind in engine provider; do
  plant "$dir" $kind
  encrypt "built-in-folder-$kind"
done
echo "check_no_config: a configuration planted in $dir loads nothing"
