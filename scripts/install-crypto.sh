#!/usr/bin/env bash
# Installs the build's signed crypto library in the build tree's Wine prefix,
# in the predeploy folder under Program Files where the support library
# loads it from (and only signed), and trusts the development root that
# signed it there, as an administrator trusts the maker's root (a build
# signed with the maker's certificate has no development root); --remove
# takes the library away again and leaves the root trusted.
#   scripts/install-crypto.sh BUILD_DIR [--remove]
set -euo pipefail
BUILD=${1:?usage: install-crypto.sh BUILD_DIR [--remove]}
RUN="$BUILD/wine-run"
# The folder names are the build's (cmake/product.cmake).
cached() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
MAKER_DIR=$(cached TPELORA_MAKER_DIR)
PRODUCT_DIR=$(cached TPELORA_PRODUCT)
[ -n "$MAKER_DIR" ] && [ -n "$PRODUCT_DIR" ] || { echo "no product folder names in $BUILD/CMakeCache.txt" >&2; exit 1; }
PROGRAM_FILES=$("$RUN" cmd /c 'echo %ProgramFiles%' | tr -d '\r')
PREDEPLOY_WIN="$PROGRAM_FILES\\$MAKER_DIR\\$PRODUCT_DIR"
PREDEPLOY=$("$RUN" winepath -u "$PREDEPLOY_WIN")
[ -n "$PROGRAM_FILES" ] && [ -n "$PREDEPLOY" ] || { echo "no Program Files folder in the Wine prefix" >&2; exit 1; }
if [ "${2:-}" = "--remove" ]; then
  rm -f "$PREDEPLOY/tcorvexcrypto.dll"
  echo "removed $PREDEPLOY_WIN\tcorvexcrypto.dll"
  exit 0
fi
mkdir -p "$PREDEPLOY"
cp "$BUILD/crypto/tcorvexcrypto.dll" "$PREDEPLOY/tcorvexcrypto.dll"
ROOT=$(cached TPELORA_DEV_ROOT)
if [ -n "$ROOT" ]; then
  "$RUN" "$BUILD/tools/kttrust.exe" add "$ROOT" >/dev/null ||
    { echo "could not trust the development root $ROOT in the Wine prefix" >&2; exit 1; }
  trusted=", its development root trusted"
else
  trusted=""
fi
echo "installed the signed crypto library as $PREDEPLOY_WIN\tcorvexcrypto.dll$trusted"
