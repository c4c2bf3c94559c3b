#!/usr/bin/env bash
# Benchmarks (not part of the test suite): set-up, cross-build, then every
# benchmark under Wine in the build tree's prefix, each one's details as it
# runs, and at the end one table of the rows they all printed (the format is
# in bench/bench_report.h; the programs and their order in
# BUILD_DIR/bench/benchmarks.txt, written by bench/CMakeLists.txt).
#   scripts/bench.sh [--long] [BUILD_DIR] [RECORDS] [ROUNDS]
# The default run is the short one (a few minutes): each program gets the
# counts of quick_args below. --long gives every program its own defaults,
# more work a sample and more rounds. RECORDS and ROUNDS are bench_log's. Any
# program's arguments can be given as BENCH_<NAME>_ARGS: BENCH_LOG_ARGS,
# BENCH_PLUGIN_ARGS (CREATIONS ROUNDS), BENCH_CONFIG_ARGS (SMALL_PARSES
# LARGE_PARSES ROUNDS), BENCH_LOG_ENCRYPTED_ARGS (RECORDS ROUNDS),
# BENCH_CRYPTO_ARGS (LOADS MESSAGES ROUNDS). BENCH_NO_BUILD=1 runs what
# BUILD_DIR holds already, without set-up or build.
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
long=0
if [ "${1:-}" = --long ]; then
  long=1
  shift
fi
BUILD=${1:-$TOP/build}
[ $# -gt 0 ] && shift

# The short run's counts: rounds kept where a target row's spread needs
# them, fewer where the rows only inform (the crypto library's loads).
quick_args() {
  case $1 in
    bench_log) echo "100 200" ;;
    bench_plugin) echo "5 40" ;;
    bench_config) echo "500 2 25" ;;
    bench_log_encrypted) echo "1000 20" ;;
    bench_crypto) echo "3 5000 20" ;;
  esac
}
if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  bash "$TOP/scripts/build.sh" "$BUILD" benchmarks
fi
"$BUILD/wine-prefix"
echo "[bench] $(bash "$TOP/scripts/install-crypto.sh" "$BUILD")"

work=$(mktemp -d)
: >"$work/rows"
trap 'rm -rf "$work"' EXIT
status=0
while read -r name; do
  [ -n "$name" ] || continue
  var=BENCH_$(printf '%s' "${name#bench_}" | tr '[:lower:]' '[:upper:]')_ARGS
  args=${!var:-}
  [ "$name" = bench_log ] && [ -z "$args" ] && args="$*"
  [ -z "$args" ] && [ "$long" = 0 ] && args=$(quick_args "$name")
  echo "[bench] $name $args"
  # shellcheck disable=SC2086
  if ! "$BUILD/wine-run" "$BUILD/bench/$name.exe" $args >"$work/out"; then
    echo "[bench] $name FAILED"
    status=1
  fi
  tr -d '\r' <"$work/out" >"$work/clean"
  grep -v '^@row' "$work/clean" || true
  grep '^@row' "$work/clean" >>"$work/rows" || true
done <"$BUILD/bench/benchmarks.txt"

echo
echo "[bench] $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
  "$(wine --version); load average $(cut -d' ' -f1-3 /proc/loadavg); ${SECONDS} s"
# RATIO: r = our rate over AGAINST's, at least TARGET; t = our time over
# AGAINST's, at most TARGET. A ratio without a target is informative.
awk -F'\t' '
function rate(v) { return v >= 100 ? sprintf("%.0f", v) : sprintf("%.3g", v) }
{
  n++; b[n] = $2; c[n] = $3; r[n] = rate($4) " " $5; a[n] = ($7 == "-") ? "" : $7
  q[n] = ""; t[n] = ""; v[n] = ""
  if ($6 != "-") {
    kind = substr($6, 1, 1); x = substr($6, 2) + 0
    q[n] = (kind == "t") ? sprintf("%.2fx time", x) : sprintf("%.3f", x)
  }
  if ($8 != "-") {
    op = substr($8, 1, 2); lim = substr($8, 3) + 0
    t[n] = (op == "<=") ? sprintf("<= %.2fx", lim) : sprintf(">= %.2f", lim)
    v[n] = ((op == "<=" && x <= lim) || (op == ">=" && x >= lim)) ? "met" : "NOT MET"
  } else if ($6 != "-") {
    v[n] = "informative"
  }
}
function w(s, k) { if (length(s) > k) return length(s); return k }
END {
  W[1] = length("benchmark"); W[2] = length("case"); W[3] = length("rate"); W[4] = length("ratio")
  W[5] = length("against"); W[6] = length("target")
  for (i = 1; i <= n; i++) {
    W[1] = w(b[i], W[1]); W[2] = w(c[i], W[2]); W[3] = w(r[i], W[3]); W[4] = w(q[i], W[4])
    W[5] = w(a[i], W[5]); W[6] = w(t[i], W[6])
  }
  f = "%-" W[1] "s  %-" W[2] "s  %" W[3] "s  %" W[4] "s  %-" W[5] "s  %-" W[6] "s  %s\n"
  printf f, "benchmark", "case", "rate", "ratio", "against", "target", "verdict"
  for (i = 1; i <= n; i++) {
    if (i > 1 && b[i] != b[i - 1]) printf "\n"
    printf f, (i > 1 && b[i] == b[i - 1]) ? "" : b[i], c[i], r[i], q[i], a[i], t[i], v[i]
  }
}' "$work/rows"
exit $status
