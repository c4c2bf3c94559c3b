#!/usr/bin/env bash
# The release package: set-up, cross-build (every shipped file gets its
# version resource, is stripped, its symbols kept apart, and signed), then the
# two ZIPs that CPack makes from the installation, each with one top-level
# folder named as the release:
#   BUILD_DIR/package/tpeloractrl-VERSION[-dev]-win32.zip
#     bin/, include/, lib/, share/doc/tpeloractrl/
#   BUILD_DIR/package/tpeloractrl-VERSION[-dev]-win32-symbols.zip
#     bin/FILE.debug for each PE file, bin/NAME.pdb for each one the build links
# "-dev" marks a build signed with the development certificate.
#   scripts/package.sh [--no-build] [BUILD_DIR [PACKAGE_DIR]]
# --no-build packages BUILD_DIR as it is built; PACKAGE_DIR is where the ZIPs
# go (BUILD_DIR/package). Prints the paths of the two ZIPs.
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=yes
if [ "${1:-}" = --no-build ]; then
  build=no
  shift
fi
BUILD=${1:-$TOP/build}
if [ $build = yes ]; then
  bash "$TOP/scripts/build.sh" "$BUILD"
fi
[ -f "$BUILD/CPackConfig.cmake" ] || { echo "[package] $BUILD is not a configured build tree" >&2; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
OUT=${2:-$BUILD/package}
echo "[package] packaging the installation"
# CPack writes a log beside the package; its output is noise unless it fails.
out=$(cpack --config "$BUILD/CPackConfig.cmake" -B "$OUT" 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
zips=$(printf '%s\n' "$out" | sed -n 's/^CPack: - package: \(.*\.zip\) generated\.$/\1/p')
release=$(printf '%s\n' "$zips" | grep -v -- '-symbols\.zip$' || true)
symbols=$(printf '%s\n' "$zips" | grep -- '-symbols\.zip$' || true)
[ -n "$release" ] && [ -f "$release" ] && [ -n "$symbols" ] && [ -f "$symbols" ] \
  || { printf '%s\n' "$out" >&2; echo "[package] the two ZIPs were not made" >&2; exit 1; }
echo "[package] $release"
echo "[package] $symbols (the symbols: unpack over the release)"
case $release in
  *-dev-win32.zip)
    echo "[package] WARNING: signed with the development certificate: Windows will not trust these files." >&2
    echo "[package] WARNING: a release is signed with the maker's certificate (KT_SIGN_* settings, see README.md)." >&2 ;;
esac
