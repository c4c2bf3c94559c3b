#!/usr/bin/env bash
# The package in a Wine prefix that nothing of the build has touched: the
# ZIP unpacked into it, pelorahost run from there, and the crypto library,
# put where the support library loads it, loaded verified by the package's
# ktverify once the root that signed it is trusted in the prefix.
#   fresh_prefix.sh WORK PUBLISHER KTTRUST [ROOT]
# WORK holds the ZIPs that release.package made (WORK/zip/*.zip): the
# release and its symbols. KTTRUST trusts ROOT, the development root (none
# for the maker's signature).
set -euo pipefail
WORK=$1 PUBLISHER=$2 KTTRUST=$3 ROOT=${4:-}
zips=()
for z in "$WORK"/zip/*.zip; do
  case $z in *-symbols.zip) ;; *) [ -f "$z" ] && zips+=("$z") ;; esac
done
[ ${#zips[@]} -eq 1 ] || { echo "no one release package in $WORK/zip" >&2; exit 1; }

export WINEPREFIX
WINEPREFIX=$(mktemp -d "$WORK/prefix.XXXXXX")
export WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all LANG=C.UTF-8
unset LC_ALL LC_CTYPE DISPLAY WAYLAND_DISPLAY
end() { wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"; }
trap end EXIT

wineboot -i >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
wineserver -w
# The ZIP's one top-level folder, unpacked as C:\tpeloractrl.
top=$(basename "${zips[0]}" .zip)
(cd "$WINEPREFIX/drive_c" && cmake -E tar xf "${zips[0]}" && mv "$top" tpeloractrl)

fail() { echo "FAIL: $*" >&2; exit 1; }
out=$(wine 'C:\tpeloractrl\bin\pelorahost.exe' interfaces 2>&1 | tr -d '\r') || fail "pelorahost interfaces: exit $?: $out"
[ "$out" = "com.corvex.tidelink.service.peloraposture version 1" ] || fail "pelorahost interfaces printed: $out"
echo "pelorahost interfaces: $out"

if [ -n "$ROOT" ]; then
  out=$(wine "$KTTRUST" add "$ROOT" 2>&1 | tr -d '\r') || fail "kttrust add $ROOT: $out"
  echo "kttrust: $out"
fi
predeploy="$WINEPREFIX/drive_c/Program Files/Corvex/Corvex Tidelink Wayfarer"
mkdir -p "$predeploy"
cp "$WINEPREFIX/drive_c/tpeloractrl/bin/tcorvexcrypto.dll" "$predeploy/"
lib='C:\Program Files\Corvex\Corvex Tidelink Wayfarer\tcorvexcrypto.dll'
out=$(wine 'C:\tpeloractrl\bin\ktverify.exe' --load "$lib" "$PUBLISHER" 2>&1 | tr -d '\r') \
  || fail "ktverify --load: exit $?: $out"
case $out in *"loaded"*) ;; *) fail "ktverify --load printed: $out" ;; esac
echo "ktverify --load: the crypto library loads from the predeploy folder"
