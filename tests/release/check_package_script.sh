#!/usr/bin/env bash
# scripts/package.sh --no-build on a built tree: it names both ZIPs, and a
# development build ends with the warning that Windows will not trust it.
#   check_package_script.sh PACKAGE_SH BUILD_DIR OUT_DIR NAME DEV_SIGNED
set -euo pipefail
SCRIPT=$1 BUILD=$2 OUT=$3 NAME=$4 DEV=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$OUT"
mkdir -p "$OUT"
bash "$SCRIPT" --no-build "$BUILD" "$OUT/zip" >"$OUT/stdout" 2>"$OUT/stderr" \
  || fail "package.sh: exit $?: $(cat "$OUT/stdout" "$OUT/stderr")"
for zip in "$NAME.zip" "$NAME-symbols.zip"; do
  [ -f "$OUT/zip/$zip" ] || fail "no $zip made"
  grep -qF "[package] $OUT/zip/$zip" "$OUT/stdout" || fail "package.sh does not name $zip: $(cat "$OUT/stdout")"
done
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
echo "package.sh named $NAME.zip and $NAME-symbols.zip"
