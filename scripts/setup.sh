#!/usr/bin/env bash
# Prepares a Debian 12 machine (as root) to cross-build and test the project:
# i386 multiarch, the mingw-w64 i686 toolchain, Wine, CMake, and a cross-built
# GoogleTest in a cache outside the source tree. Safe to run again: every step
# checks first and does nothing when its result is already in place.
set -euo pipefail

CACHE_DIR=${TPELORA_CACHE:-/var/cache/tpeloractrl}
GTEST_PREFIX="$CACHE_DIR/googletest-i686"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/.." && pwd)

say()  { printf '[setup] %s\n' "$*"; }
fail() { printf '[setup] FAILED: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "run as root (it installs Debian packages)"
command -v apt-get >/dev/null || fail "apt-get not found: this script is for Debian 12"

# Builds running side by side may each call this: one at a time, or apt and
# the cache builds trip over each other.
mkdir -p "$CACHE_DIR"
exec 9>"$CACHE_DIR/.setup.lock"
flock 9 || fail "flock $CACHE_DIR/.setup.lock"

PACKAGES=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32:i386 wine64
  cmake make ninja-build googletest
  clang lld
  ca-certificates
  osslsigncode openssl faketime python3
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  say "enabling the i386 architecture"
  dpkg --add-architecture i386 || fail "dpkg --add-architecture i386"
fi
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null || fail "apt-get update"
  apt-get install -y -q --no-install-recommends "${PACKAGES[@]}" >/dev/null \
    || fail "apt-get install ${PACKAGES[*]}"
else
  say "Debian packages already installed"
fi

# The posix-thread flavour gives std::mutex and friends; select it for the
# generic compiler names as well so nobody gets the win32 flavour by accident.
for tool in i686-w64-mingw32-g++ i686-w64-mingw32-gcc; do
  if update-alternatives --query "$tool" >/dev/null 2>&1; then
    cur=$(update-alternatives --query "$tool" | awk '/^Value:/{print $2}')
    case "$cur" in *-posix) ;; *) say "selecting the posix flavour of $tool"
      update-alternatives --set "$tool" "/usr/bin/$tool-posix" >/dev/null || fail "update-alternatives $tool" ;; esac
  fi
done

command -v i686-w64-mingw32-g++ >/dev/null || fail "i686-w64-mingw32-g++ missing after install"
command -v wine >/dev/null || fail "wine missing after install"

stamp="$GTEST_PREFIX/.built-from"
want="$(dpkg-query -W -f='${Version}' googletest) $(i686-w64-mingw32-g++ -dumpversion)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  say "GoogleTest (i686) already built in $GTEST_PREFIX"
else
  say "cross-building GoogleTest into $GTEST_PREFIX"
  build=$(mktemp -d)
  trap 'rm -rf "$build"' EXIT
  cmake -S /usr/src/googletest -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" \
    -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log" >&2; fail "configuring GoogleTest"; }
  cmake --build "$build" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log" >&2; fail "building GoogleTest"; }
  rm -rf "$GTEST_PREFIX"
  cmake --install "$build" >/dev/null || fail "installing GoogleTest"
  echo "$want" > "$stamp"
fi
# TinyXML from Debian's source package (Debian's patches applied by apt-get
# source), cross-built with the project's toolchain into the cache and never
# copied into the tree. Source packages need deb-src entries beside the
# binary ones, and dpkg-dev to unpack them.
TINYXML_PREFIX="$CACHE_DIR/tinyxml-i686"
(
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    say "adding deb-src entries for Debian's source packages"
    d=/etc/apt/sources.list.d
    deb822=$(for f in "$d"/*.sources; do
      [ -f "$f" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[^\n]*deb/ && !/(^|\n)Enabled: *no/ {
             sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done)
    oneline=$(cat /etc/apt/sources.list "$d"/*.list 2>/dev/null | sed -n 's/^deb \(.*\)$/deb-src \1/p')
    [ -z "$deb822" ] || printf '%s\n' "$deb822" > "$d/tpeloractrl-src.sources"
    [ -z "$oneline" ] || printf '%s\n' "$oneline" > "$d/tpeloractrl-src.list"
    apt-get update -q >/dev/null || fail "apt-get update (deb-src)"
  fi
  # The .dsc that apt-get source would fetch names the version.
  dsc() { apt-get source --print-uris -qq tinyxml 2>/dev/null | sed -n "s/^'[^']*' \(tinyxml_[^ ]*\.dsc\) .*/\1/p"; }
  src=$(dsc || true)
  if [ -z "$src" ]; then
    apt-get update -q >/dev/null || fail "apt-get update"
    src=$(dsc || true)
  fi
  [ -n "$src" ] || fail "no tinyxml source package (are deb-src entries missing?)"
  want="$src $(i686-w64-mingw32-g++-posix -dumpversion) $(sha256sum "$TOP/cmake/tinyxml/CMakeLists.txt" | cut -c1-16)"
  stamp="$TINYXML_PREFIX/.built-from"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    say "TinyXML (i686) already built in $TINYXML_PREFIX"
    exit 0
  fi
  if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q 'install ok installed'; then
    say "installing dpkg-dev (unpacks source packages)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends dpkg-dev >/dev/null \
      || fail "apt-get install dpkg-dev"
  fi
  say "cross-building TinyXML from Debian's source (${src%.dsc}) into $TINYXML_PREFIX"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get source -q tinyxml) >"$work/source.log" 2>&1 \
    || { cat "$work/source.log" >&2; fail "apt-get source tinyxml"; }
  srcdir=$(find "$work" -mindepth 2 -maxdepth 2 -name tinyxml.h -printf '%h\n' | head -n 1)
  [ -n "$srcdir" ] || fail "tinyxml.h not found in the unpacked source"
  cmake -S "$TOP/cmake/tinyxml" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/mingw-i686.cmake" -DTINYXML_SOURCE_DIR="$srcdir" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$TINYXML_PREFIX" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; fail "configuring TinyXML"; }
  cmake --build "$work/build" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "building TinyXML"; }
  rm -rf "$TINYXML_PREFIX"
  cmake --install "$work/build" >/dev/null || fail "installing TinyXML"
  echo "$want" > "$stamp"
) || exit 1
say "ready (cache: $CACHE_DIR)"
