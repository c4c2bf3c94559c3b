#!/usr/bin/env bash
# The release package: set-up, cross-build (every shipped file gets its
# version resource, is stripped, its symbols kept apart, and signed), then the
# two ZIPs that CPack makes from the installation, each with one top-level
# folder named as the release, and the installer made from the release ZIP:
#   BUILD_DIR/package/tpeloractrl-VERSION[-dev]-win32.zip
#     bin/, include/, lib/, share/doc/tpeloractrl/, SHA256SUMS
#   BUILD_DIR/package/tpeloractrl-VERSION[-dev]-win32-symbols.zip
#     bin/FILE.debug for each PE file, bin/NAME.pdb for each one the build links
#   BUILD_DIR/package/tpeloractrl-VERSION[-dev]-win32.msi
#     (installer/build-msi.sh), signed as the PE files are
#   BUILD_DIR/package/PACKAGE.sha256
#     the SHA-256 of the two ZIPs and the MSI (sha256sum's format)
# "-dev" marks a build signed with the development certificate. Both
# checksum files are verified after they are written.
#   scripts/package.sh [--no-build] [BUILD_DIR [PACKAGE_DIR]]
# --no-build packages BUILD_DIR as it is built; PACKAGE_DIR is where the
# packages go (BUILD_DIR/package). Prints the paths of what it made.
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
fail() { echo "[package] $*" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
top=$(basename "$release" .zip)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# SHA256SUMS inside the release (cmake/release_checksums.cmake) checks the
# files as unpacked, and covers every one of them.
(cd "$work" && cmake -E tar xf "$release") || fail "cannot unpack $release"
(cd "$work/$top" && sha256sum --quiet --strict -c SHA256SUMS) || fail "$top/SHA256SUMS does not verify"
listed=$(sed 's/^[0-9a-f]*  //' "$work/$top/SHA256SUMS" | sort)
present=$(cd "$work/$top" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)
[ "$listed" = "$present" ] || fail "$top/SHA256SUMS does not list exactly the release's files"

# The installer from the same files, signed as they are.
msi="$OUT/$top.msi"
version=$(cached CMAKE_PROJECT_VERSION)
bash "$TOP/installer/build-msi.sh" "$work/$top" "$msi" "$version" "$(cached TPELORA_COMPANY)" \
  "$(cached TPELORA_MAKER_DIR)" "$(cached TPELORA_PRODUCT)" >/dev/null || fail "the installer was not made"
[ -f "$BUILD/sign-file.sh" ] || fail "$BUILD has no sign-file.sh (configure it again)"
bash "$BUILD/sign-file.sh" "$msi" "$msi.signed" >/dev/null && mv -f "$msi.signed" "$msi" || fail "signing $msi failed"

# PACKAGE.sha256 beside them, for each of them.
(cd "$OUT" && sha256sum "$(basename "$release")" "$(basename "$symbols")" "$(basename "$msi")" > PACKAGE.sha256)
(cd "$OUT" && sha256sum --quiet --strict -c PACKAGE.sha256) || fail "PACKAGE.sha256 does not verify"
echo "[package] $release"
echo "[package] $symbols (the symbols: unpack over the release)"
echo "[package] $msi (the installer)"
echo "[package] $OUT/PACKAGE.sha256 (checksums of the three; the release's files are in its SHA256SUMS)"
case $release in
  *-dev-win32.zip)
    echo "[package] WARNING: signed with the development certificate: Windows will not trust these files." >&2
    echo "[package] WARNING: a release is signed with the maker's certificate (KT_SIGN_* settings, see README.md)." >&2 ;;
esac
