#!/usr/bin/env bash
# Benchmarks (not part of the test suite): set-up, cross-build, then the
# logger and crypto benchmarks under Wine in the build tree's prefix.
#   scripts/bench.sh [BUILD_DIR] [RECORDS] [ROUNDS]
# RECORDS and ROUNDS are the logger benchmark's; BENCH_CRYPTO_ARGS (LOADS
# MESSAGES ROUNDS) the crypto benchmark's.
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$TOP/build}
[ $# -gt 0 ] && shift
bash "$TOP/scripts/build.sh" "$BUILD" bench_log bench_crypto tcorvexcrypto
"$BUILD/wine-prefix"
echo "[bench] logger file output against a plain snprintf/fprintf/fflush loop"
"$BUILD/wine-run" "$BUILD/bench/bench_log.exe" "$@"
echo "[bench] $(bash "$TOP/scripts/install-crypto.sh" "$BUILD")"
echo "[bench] the crypto library through the support library against direct use"
# shellcheck disable=SC2086
"$BUILD/wine-run" "$BUILD/bench/bench_crypto.exe" ${BENCH_CRYPTO_ARGS:-}
