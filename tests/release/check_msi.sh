#!/usr/bin/env bash
# The installer in a Wine prefix that nothing of the build has touched, as
# an operator runs it: an older version installed first, then this one over
# it (an upgrade in place), its files, the event source and the
# configuration folder checked, the installed crypto library loaded
# verified by the installed ktverify once the root is trusted, and then
# removed: the prefix's files and HKLM afterwards are as they were before
# the first install (besides what Wine itself writes on any run).
#   check_msi.sh PACKAGE_DIR RELEASE_DIR WORK PUBLISHER COMPANY MAKER PRODUCT KTTRUST [ROOT]
# PACKAGE_DIR holds package.sh's MSI; RELEASE_DIR the unpacked release,
# from which an older version (0.9.0) is made with installer/build-msi.sh.
set -euo pipefail
PACKAGES=$1 RELEASE=$2 WORK=$3 PUBLISHER=$4 COMPANY=$5 MAKER=$6 PRODUCT=$7 KTTRUST=$8 ROOT=${9:-}
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
msis=("$PACKAGES"/*.msi)
[ ${#msis[@]} -eq 1 ] && [ -f "${msis[0]}" ] || fail "no one MSI in $PACKAGES"
MSI=${msis[0]}

rm -rf "$WORK"
mkdir -p "$WORK"
bash "$TOP/installer/build-msi.sh" "$RELEASE" "$WORK/older.msi" 0.9.0 "$COMPANY" "$MAKER" "$PRODUCT" >/dev/null \
  || fail "the older installer was not made"
cp "$MSI" "$WORK/current.msi"

export WINEPREFIX="$WORK/prefix"
export WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all LANG=C.UTF-8
unset LC_ALL LC_CTYPE DISPLAY WAYLAND_DISPLAY
end() { wineserver -k 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$WORK"; }
trap end EXIT
wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
wineserver -w

win() { wine "$@" 2>/dev/null | tr -d '\r'; }
# The prefix's files (paths, sizes) and HKLM, less what changes on every run.
snapshot() {
  wineserver -w
  (cd "$WINEPREFIX/drive_c" && find . -path ./windows/Installer -prune -o -path ./windows/temp -prune \
     -o -path ./users -prune -o -print | sort) >"$1.files"
  wine regedit /E "$1.reg.raw" 'HKEY_LOCAL_MACHINE' >/dev/null 2>&1
  wineserver -w
  iconv -f UTF-16LE -t UTF-8 "$1.reg.raw" | tr -d '\r' >"$1.reg"
}
DIR_WIN="C:\\Program Files\\$MAKER\\$PRODUCT"
DIR="$WINEPREFIX/drive_c/Program Files/$MAKER/$PRODUCT"
CONFIG="$WINEPREFIX/drive_c/ProgramData/$MAKER/$PRODUCT/Pelora Posture"
SOURCE='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\tpeloraagent'
# The agent's installer registered its own message file and count first:
# the installer adds to them and its removal leaves them as they were.
AGENT='%SystemRoot%\System32\tpeloraagent_msg.dll'
win reg add "$SOURCE" /v EventMessageFile /t REG_EXPAND_SZ /d "$AGENT" /f >/dev/null || fail "reg add EventMessageFile"
win reg add "$SOURCE" /v CategoryCount /t REG_DWORD /d 3 /f >/dev/null || fail "reg add CategoryCount"
snapshot "$WORK/before"
UNINSTALL='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
installed_versions() { win reg query "$UNINSTALL" /s | sed -n 's/^ *DisplayVersion *REG_SZ *//p' | sort; }

# Older first, then this version over it.
win msiexec /i "$(winepath -w "$WORK/older.msi" 2>/dev/null | tr -d '\r')" /qn || fail "msiexec /i older.msi: exit $?"
[ "$(installed_versions)" = 0.9.0 ] || fail "after installing 0.9.0 the installed versions are: $(installed_versions)"
[ -f "$DIR/tpeloractrl.dll" ] || fail "0.9.0 did not install tpeloractrl.dll"
win msiexec /i "$(winepath -w "$WORK/current.msi" 2>/dev/null | tr -d '\r')" /qn || fail "msiexec /i $(basename "$MSI"): exit $?"
versions=$(installed_versions)
case $versions in
  0.9.0|*$'\n'*|'') fail "after the upgrade the installed versions are: [$versions], want the one new version" ;;
esac
echo "upgraded 0.9.0 to $versions in place"

# The files, byte for byte those of the release.
for f in tcorvexcrypto.dll tpeloractrl.dll pelorahost.exe ktlog.exe ktverify.exe ktlogdecrypt.exe; do
  cmp -s "$DIR/$f" "$RELEASE/bin/$f" || fail "$DIR_WIN\\$f is not the release's bin/$f"
done
for f in README.md CHANGELOG.md THIRD-PARTY.md PeloraPostureCFG.sample.xml licenses/OpenSSL.txt; do
  cmp -s "$DIR/doc/$f" "$RELEASE/share/doc/tpeloractrl/$f" || fail "doc/$f is not the release's"
done
[ -d "$CONFIG" ] || fail "no configuration folder $CONFIG"
[ ! -e "$DIR/kttrust.exe" ] || fail "the development tool kttrust.exe was installed"
win sc query tpeloraagent | grep -q 'STATE' && fail "a service tpeloraagent was installed"

# The event source: the installed DLL registered, and its message table
# found through the registration (pelorahost loads it and renders a record).
key=$(win reg query "$SOURCE")
grep -qF "EventMessageFile    REG_EXPAND_SZ    $AGENT;$DIR_WIN\\tpeloractrl.dll" <<<"$key" \
  || fail "the event source does not name the agent's file and the installed DLL:\n$key"
grep -qF "CategoryMessageFile    REG_EXPAND_SZ    $DIR_WIN\\tpeloractrl.dll" <<<"$key" \
  || fail "the event source's categories are not the installed DLL's:\n$key"
grep -qE 'TypesSupported +REG_DWORD +0x7' <<<"$key" && grep -qE 'CategoryCount +REG_DWORD +0x3' <<<"$key" \
  || fail "no TypesSupported, or not the agent's CategoryCount, in:\n$key"
out=$(win "$DIR_WIN\\pelorahost.exe" register-eventsource) || fail "pelorahost register-eventsource: $out"
[ "$out" = "$DIR_WIN\\tpeloractrl.dll is already registered as message file of the event source tpeloraagent" ] \
  || fail "the installed registration is not the one pelorahost makes: $out"

# A verified load of the installed crypto library, from the predeploy
# folder, with the root trusted as an administrator trusts the maker's.
if [ -n "$ROOT" ]; then
  out=$(win "$KTTRUST" add "$ROOT") || fail "kttrust add: $out"
fi
out=$(win "$DIR_WIN\\ktverify.exe" --load "$DIR_WIN\\tcorvexcrypto.dll" "$PUBLISHER") || fail "ktverify --load: $out"
grep -q '^loaded' <<<"$out" || fail "ktverify --load printed: $out"
echo "installed crypto library: $out"
if [ -n "$ROOT" ]; then
  win "$KTTRUST" remove "$ROOT" >/dev/null || fail "kttrust remove"
fi

# Removed: nothing of it is left.
win msiexec /x "$(winepath -w "$WORK/current.msi" 2>/dev/null | tr -d '\r')" /qn || fail "msiexec /x: exit $?"
[ -z "$(installed_versions)" ] || fail "still installed after msiexec /x: $(installed_versions)"
snapshot "$WORK/after"
if ! diff -u "$WORK/before.files" "$WORK/after.files" >"$WORK/files.diff"; then
  cat "$WORK/files.diff" >&2
  fail "the prefix's files differ after removal"
fi
python3 "$TOP/tests/release/reg_diff.py" "$WORK/before.reg" "$WORK/after.reg" >&2 || fail "HKLM differs after removal"
echo "installed, upgraded and removed: the prefix's files and HKLM are as before"
