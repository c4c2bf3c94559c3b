#!/usr/bin/env bash
# Benchmarks (not part of the test suite): set-up, cross-build, then the
# logger benchmark under Wine in the build tree's prefix.
#   scripts/bench.sh [BUILD_DIR] [RECORDS] [ROUNDS]
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$TOP/build}
[ $# -gt 0 ] && shift
bash "$TOP/scripts/build.sh" "$BUILD" bench_log
"$BUILD/wine-prefix"
echo "[bench] logger file output against a plain snprintf/fprintf/fflush loop"
"$BUILD/wine-run" "$BUILD/bench/bench_log.exe" "$@"
