#!/usr/bin/env bash
# scripts/package.sh --no-build on a built tree: it names both ZIPs, the
# installer and PACKAGE.sha256, which holds exactly the three and verifies
# (as the release's SHA256SUMS inside its ZIP), the installer is signed, and
# a development build ends with the warning that Windows will not trust it.
#   check_package_script.sh PACKAGE_SH BUILD_DIR OUT_DIR NAME DEV_SIGNED
set -euo pipefail
SCRIPT=$1 BUILD=$2 OUT=$3 NAME=$4 DEV=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$OUT"
mkdir -p "$OUT"
bash "$SCRIPT" --no-build "$BUILD" "$OUT/zip" >"$OUT/stdout" 2>"$OUT/stderr" \
  || fail "package.sh: exit $?: $(cat "$OUT/stdout" "$OUT/stderr")"
for zip in "$NAME.zip" "$NAME-symbols.zip" "$NAME.msi" PACKAGE.sha256; do
  [ -f "$OUT/zip/$zip" ] || fail "no $zip made"
  grep -qF "[package] $OUT/zip/$zip" "$OUT/stdout" || fail "package.sh does not name $zip: $(cat "$OUT/stdout")"
done
listed=$(sed 's/^[0-9a-f]\{64\}  //' "$OUT/zip/PACKAGE.sha256" | sort | tr '\n' ' ')
[ "$listed" = "$NAME-symbols.zip $NAME.msi $NAME.zip " ] || fail "PACKAGE.sha256 lists [$listed]"
(cd "$OUT/zip" && sha256sum --quiet --strict -c PACKAGE.sha256) || fail "PACKAGE.sha256 does not verify"
mkdir "$OUT/unpacked"
(cd "$OUT/unpacked" && cmake -E tar xf "$OUT/zip/$NAME.zip" && cd "$NAME" && sha256sum --quiet --strict -c SHA256SUMS) \
  || fail "the release's SHA256SUMS does not verify"
# The installer carries an Authenticode signature (an MSI's is in its
# DigitalSignature stream).
msiinfo streams "$OUT/zip/$NAME.msi" | grep -qx $'\x05DigitalSignature' || fail "$NAME.msi is not signed"
last=$(tail -n 2 "$OUT/stderr")
case $DEV in
  ON|1|TRUE|YES|on|true|yes)
    case $last in
      *"WARNING: signed with the development certificate: Windows will not trust these files."*) ;;
      *) fail "a development build, but package.sh does not end with the warning: $(cat "$OUT/stderr")" ;;
    esac ;;
  *)
    [ ! -s "$OUT/stderr" ] || fail "signed by the maker, but package.sh warns: $(cat "$OUT/stderr")" ;;
esac
echo "package.sh named $NAME.zip, $NAME-symbols.zip, $NAME.msi and PACKAGE.sha256, which verify"
