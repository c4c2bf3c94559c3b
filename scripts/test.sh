#!/usr/bin/env bash
# The whole test suite: set-up, cross-build, then every test under Wine.
#   scripts/test.sh [BUILD_DIR] [extra ctest arguments...]
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$TOP/build}
[ $# -gt 0 ] && shift
bash "$TOP/scripts/build.sh" "$BUILD"
echo "[test] running the tests under Wine"
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
