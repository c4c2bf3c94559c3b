#!/usr/bin/env bash
# After the crypto tests: the predeploy directory and the per-user tree that
# binding made in the prefix, with the library files that stayed pinned
# while their test programs ran.
#   cleanup_prefix.sh WINE_PREFIX
set -euo pipefail
PREFIX=$1
APP="Corvex Tidelink Wayfarer"
for maker in "$PREFIX/drive_c/Program Files/Corvex" "$PREFIX"/drive_c/users/*/AppData/Local/Corvex; do
  [ -d "$maker" ] || continue
  rm -rf "${maker:?}/$APP"
  rmdir "$maker" 2>/dev/null || true
done
