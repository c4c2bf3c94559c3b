#!/usr/bin/env bash
# The release package: set-up, cross-build (every shipped file gets its
# version resource and signature), then the ZIP that CPack makes from the
# installation: bin/, include/, lib/, share/doc/tpeloractrl/.
#   scripts/package.sh [BUILD_DIR]
# Prints the path of the ZIP (BUILD_DIR/package/tpeloractrl-VERSION-win32.zip).
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$TOP/build}
bash "$TOP/scripts/build.sh" "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
echo "[package] packaging the installation"
# CPack writes a log beside the package; its output is noise unless it fails.
out=$(cpack --config "$BUILD/CPackConfig.cmake" -B "$BUILD/package" 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
zip=$(printf '%s\n' "$out" | sed -n 's/^CPack: - package: \(.*\.zip\) generated\.$/\1/p')
[ -n "$zip" ] && [ -f "$zip" ] || { printf '%s\n' "$out" >&2; echo "[package] no ZIP made" >&2; exit 1; }
echo "[package] $zip"
