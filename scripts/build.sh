#!/usr/bin/env bash
# Set-up, then configure and cross-build the tree; shared by the test, main
# job and benchmark scripts.
#   scripts/build.sh BUILD_DIR [TARGET...]
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:?usage: build.sh BUILD_DIR [TARGET...]}
shift
bash "$TOP/scripts/setup.sh"
echo "[build] configuring and building in $BUILD"
# The project's own configure messages (where the development log key's
# private half is, how the shipped files are signed) are shown; CMake's
# detection chatter is not.
cmake -S "$TOP" -B "$BUILD" -G Ninja |
  { grep -vE '^-- (The [A-Z]+ compiler|Detecting|Check for working|Looking for|Performing Test|Found Threads|Configuring done|Generating done|Build files have)' || true; }
if [ $# -gt 0 ]; then
  cmake --build "$BUILD" --target "$@"
else
  cmake --build "$BUILD"
fi
