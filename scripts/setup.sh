#!/usr/bin/env bash
# Prepares a Debian 12 machine to cross-build and test the project: i386
# multiarch, the mingw-w64 i686 toolchain, Wine, CMake, and cross-built
# GoogleTest, TinyXML and crypto library in a cache outside the source tree.
# Safe to run again: every step checks first and does nothing when its result
# is already in place. Only installing what is missing needs root; once the
# set-up is in place any user can run it (and the build and test scripts).
set -euo pipefail

CACHE_DIR=${TPELORA_CACHE:-/var/cache/tpeloractrl}
GTEST_PREFIX="$CACHE_DIR/googletest-i686"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
# How long to wait for another package manager's run to finish.
APT_LOCK_WAIT=${TPELORA_APT_LOCK_WAIT:-900}

say()  { printf '[setup] %s\n' "$*"; }
fail() { printf '[setup] FAILED: %s\n' "$*" >&2; exit 1; }

ROOT=
[ "$(id -u)" = 0 ] && ROOT=1
need_root() { [ -n "$ROOT" ] || fail "$* needs root: run scripts/setup.sh as root once"; }
[ -n "$ROOT" ] || say "not root: checking that the set-up is in place (only installing what is missing needs root)"
command -v apt-get >/dev/null || fail "apt-get not found: this script is for Debian 12"

# Every apt-get run that changes the system (here and in the scripts this one
# sources) needs root, and waits for another apt or dpkg run to finish rather
# than failing at once: DPkg::Lock::Timeout covers dpkg's locks, and a held
# lock of the package lists (apt-get update) is waited out here.
apt-get() {
  local a sub=
  for a in "$@"; do case $a in update|install) sub=$a; break ;; esac; done
  [ -n "$sub" ] || { command apt-get "$@"; return; }
  need_root "apt-get $sub"
  local err rc deadline=$((SECONDS + APT_LOCK_WAIT)) waited=
  err=$(mktemp)
  while :; do
    rc=0
    command apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" "$@" 2>"$err" || rc=$?
    if [ "$rc" != 0 ] && grep -q 'Could not get lock' "$err" && [ "$SECONDS" -lt "$deadline" ]; then
      [ -n "$waited" ] || say "waiting for another package manager run to finish (it holds apt's lock)" >&2
      waited=1
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}

# Builds running side by side may each call this: one at a time, or apt and
# the cache builds trip over each other. A user who cannot write the cache
# only reads it, and waits while a root run is building it.
mkdir -p "$CACHE_DIR" 2>/dev/null || need_root "creating the cache $CACHE_DIR"
if [ -w "$CACHE_DIR" ]; then
  exec 9>>"$CACHE_DIR/.setup.lock"
  flock 9 || fail "flock $CACHE_DIR/.setup.lock"
elif [ -r "$CACHE_DIR/.setup.lock" ]; then
  exec 9<"$CACHE_DIR/.setup.lock"
  flock -s 9 || fail "flock $CACHE_DIR/.setup.lock"
fi
# Each cross-built dependency that is missing or out of date is built into
# the cache, which needs a user who may write there.
need_cache() { [ -w "$CACHE_DIR" ] || need_root "$*"; }

PACKAGES=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32:i386 wine64
  cmake make ninja-build googletest
  clang clang-tools lld llvm libwine-dev
  ca-certificates
  osslsigncode openssl faketime python3 python3-cryptography
  wixl msitools
  libspdlog-dev libfmt-dev
  g++ libssl-dev gdb
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_root "enabling the i386 architecture"
  say "enabling the i386 architecture"
  dpkg --add-architecture i386 || fail "dpkg --add-architecture i386"
fi
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  need_root "installing the Debian packages ${missing[*]}"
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
    case "$cur" in *-posix) ;; *) need_root "selecting the posix flavour of $tool"; say "selecting the posix flavour of $tool"
      update-alternatives --set "$tool" "/usr/bin/$tool-posix" >/dev/null || fail "update-alternatives $tool" ;; esac
  fi
done

# The trust tests stamp files with osslsigncode's own RFC 3161 authority
# (-TSA-certs, from 2.6 on); bookworm has 2.5, bookworm-backports 2.9. Its
# help is read whole: it exits non-zero, and grep -q may close the pipe.
has_tsa() { local help; help=$(osslsigncode --help 2>&1 || true); [[ $help == *-TSA-certs* ]]; }
if ! has_tsa; then
  need_root "installing osslsigncode from bookworm-backports (its built-in time-stamp authority)"
  say "installing osslsigncode from bookworm-backports (its built-in time-stamp authority)"
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" > /etc/apt/sources.list.d/tpeloractrl-backports.sources
  fi
  apt-get update -q >/dev/null || fail "apt-get update (bookworm-backports)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -t bookworm-backports osslsigncode >/dev/null \
    || fail "apt-get install -t bookworm-backports osslsigncode"
  has_tsa || fail "osslsigncode still has no -TSA-certs"
fi

command -v i686-w64-mingw32-g++ >/dev/null || fail "i686-w64-mingw32-g++ missing after install"
command -v wine >/dev/null || fail "wine missing after install"

stamp="$GTEST_PREFIX/.built-from"
want="$(dpkg-query -W -f='${Version}' googletest) $(i686-w64-mingw32-g++ -dumpversion)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  say "GoogleTest (i686) already built in $GTEST_PREFIX"
else
  need_cache "cross-building GoogleTest into $GTEST_PREFIX"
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
# copied into the tree.
. "$HERE/debian-source.sh"
TINYXML_PREFIX="$CACHE_DIR/tinyxml-i686"
(
  deb_src_enable || exit 1
  src=$(deb_src_dsc tinyxml) || exit 1
  want="$src $(i686-w64-mingw32-g++-posix -dumpversion) $(sha256sum "$TOP/cmake/tinyxml/CMakeLists.txt" | cut -c1-16)"
  stamp="$TINYXML_PREFIX/.built-from"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$TINYXML_PREFIX/copyright" ]; then
    say "TinyXML (i686) already built in $TINYXML_PREFIX"
    exit 0
  fi
  need_cache "cross-building TinyXML into $TINYXML_PREFIX"
  say "cross-building TinyXML from Debian's source (${src%.dsc}) into $TINYXML_PREFIX"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  srcdir=$(deb_src_unpack tinyxml "$work" tinyxml.h) || exit 1
  cmake -S "$TOP/cmake/tinyxml" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/mingw-i686.cmake" -DTINYXML_SOURCE_DIR="$srcdir" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$TINYXML_PREFIX" >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; fail "configuring TinyXML"; }
  cmake --build "$work/build" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; fail "building TinyXML"; }
  rm -rf "$TINYXML_PREFIX"
  cmake --install "$work/build" >/dev/null || fail "installing TinyXML"
  # Debian's copyright file holds the notices and the zlib licence the package ships.
  cp "$srcdir/debian/copyright" "$TINYXML_PREFIX/copyright" || fail "copying TinyXML's copyright file"
  echo "$want" > "$stamp"
) || exit 1
# The crypto library, libcrypto of Debian's openssl source package (patches
# applied), cross-built as a PE32 DLL into the cache; the project ships it
# under its own name and loads it at run time.
OPENSSL_PREFIX="$CACHE_DIR/openssl-i686"
(
  # Options both builds share. The host runs only the maker's verified code,
  # so the library must neither read a configuration file nor load code of
  # its own accord: its built-in folder (a drive-root "/usr/local/ssl" on
  # Windows) is one any user can create. no-autoload-config: no configuration
  # at the first use of providers, properties or engine tables (the object
  # table's look-ups still ask for one, which the binding answers by
  # initialising with OPENSSL_INIT_NO_LOAD_CONFIG first); no-engine: no
  # engines at all, the CryptoAPI one (and with it CRYPT32.dll) included;
  # no-dso: no run-time loader, so neither an engine nor a provider module
  # can be loaded even from a configuration that something loads explicitly
  # (the library then no longer pins itself, which it does through the
  # loader's settings, so the binding pins it). no-module builds the legacy
  # provider (RC4) into the DLL. The stack protector as in every shipped
  # file; its runtime is linked statically, or the DLL would import
  # libssp-0.dll. OS and subsystem version 6.1 (Windows 7), as in every file
  # the project links, not the linker's 4.0.
  OSSL_COMMON=(mingw --cross-compile-prefix=i686-w64-mingw32- shared no-tests no-module
               no-autoload-config no-engine no-dso -fstack-protector-strong -l:libssp.a
               -Wl,--major-os-version=6,--minor-os-version=1,--major-subsystem-version=6,--minor-subsystem-version=1)
  # Debian's pic.patch makes the 32-bit perlasm of cbc.pl (DES, Blowfish, CAST,
  # RC5) and desboth.pl (DES) load the ELF GOT unconditionally and call through
  # @PLT, and x86cpuid.pl emit ".hidden"; PE/COFF has neither a GOT
  # (BFD_RELOC_386_GOTPC) nor that directive. We never use those four
  # ciphers, so they go; the .S files pass through the C preprocessor, where
  # -Dhidden=extern turns the directive into ".extern", which gas ignores.
  # AES (AES-NI, VPAES), SHA (SHA extensions, SSSE3, AVX), RC4 and bignum keep
  # their assembly.
  OSSL_ASM=(no-des no-bf no-cast no-rc5 -Dhidden=extern)
  OSSL_NOASM=(no-asm)
  OSSL_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
  OSSL_IV=f0e1d2c3b4a5968778695a4b3c2d1e0f
  OSSL_RC4KEY=0123456789abcdeffedcba9876543210

  # Runs the cross-built openssl.exe under Wine in a throw-away prefix and
  # compares AES-256-CBC both ways, RC4, SHA-256 and SHA-1 with Debian's
  # native openssl, with the CPU features as detected, with AES-NI and the
  # SHA extensions masked, and with every vector extension masked, so that
  # each dispatch path of the assembly runs (arguments 3 on: the
  # OPENSSL_ia32cap values, '' for as detected). Prints what it found.
  feature() { if [ $(( ($1 >> $2) & 1 )) = 1 ]; then echo "in use"; else echo "not on this CPU"; fi; }
  check_run() {
    local exe=$1/apps/openssl.exe t=$2 caps n f out cpu
    shift 2
    mkdir -p "$t/in" "$t/ref"
    { wineboot -i && wineserver -w; } >>"$t/wine.log" 2>&1 || { echo "wineboot failed"; return 1; }
    for n in 0 5 16 17 4096; do
      head -c "$n" /dev/urandom > "$t/in/f$n" &&
      openssl enc -aes-256-cbc -K "$OSSL_KEY" -iv "$OSSL_IV" -in "$t/in/f$n" -out "$t/ref/aes$n" &&
      openssl enc -rc4 -provider legacy -provider default -K "$OSSL_RC4KEY" -in "$t/in/f$n" -out "$t/ref/rc4$n" \
        || { echo "native openssl failed"; return 1; }
    done
    (cd "$t/in" && openssl dgst -sha256 -r f* > "$t/ref/sha256" && openssl dgst -sha1 -r f* > "$t/ref/sha1") \
      || { echo "native openssl dgst failed"; return 1; }
    for caps in "$@"; do
      out=$t/out-${caps:-detected}
      mkdir "$out"
      (
        cd "$t/in" || exit 1
        if [ -n "$caps" ]; then export OPENSSL_ia32cap=$caps; else unset OPENSSL_ia32cap; fi
        for n in 0 5 16 17 4096; do
          wine "$exe" enc -aes-256-cbc -K "$OSSL_KEY" -iv "$OSSL_IV" -in "f$n" -out "$out/aes$n" &&
          wine "$exe" enc -d -aes-256-cbc -K "$OSSL_KEY" -iv "$OSSL_IV" -in "$t/ref/aes$n" -out "$out/dec$n" &&
          wine "$exe" enc -rc4 -provider legacy -provider default -K "$OSSL_RC4KEY" -in "f$n" -out "$out/rc4$n" \
            || exit 1
        done
        wine "$exe" dgst -sha256 -r -out "$out/sha256" f* && wine "$exe" dgst -sha1 -r -out "$out/sha1" f*
      ) >>"$t/wine.log" 2>&1 || { echo "openssl.exe failed (OPENSSL_ia32cap=${caps:-unset}): $(tail -n 3 "$t/wine.log")"; return 1; }
      for n in 0 5 16 17 4096; do
        cmp -s "$out/aes$n" "$t/ref/aes$n" && cmp -s "$out/dec$n" "$t/in/f$n" && cmp -s "$out/rc4$n" "$t/ref/rc4$n" \
          || { echo "cipher output for $n bytes differs (OPENSSL_ia32cap=${caps:-unset})"; return 1; }
      done
      for f in sha256 sha1; do
        tr -d '\r' < "$out/$f" | cmp -s - "$t/ref/$f" || { echo "$f differs (OPENSSL_ia32cap=${caps:-unset})"; return 1; }
      done
    done
    # What "as detected" ran: AES-NI is bit 57 of the first vector, the SHA
    # extensions bit 29 of the second.
    cpu=$(unset OPENSSL_ia32cap; wine "$exe" info -cpusettings 2>>"$t/wine.log" | tr -d '\r' | sed -n 's/^OPENSSL_ia32cap=//p')
    case "$cpu" in
      0x*:0x*) f="AES-NI $(feature "${cpu%%:*}" 57), SHA extensions $(feature "${cpu#*:}" 29)" ;;
      *) f="no CPU feature dispatch" ;;
    esac
    echo "matches Debian's openssl (AES-256-CBC, RC4, SHA-256, SHA-1; $# CPU feature set(s); $f)"
  }
  check_build() {
    local t=$work/check rc=0
    rm -rf "$t"; mkdir -p "$t"
    WINEPREFIX=$t/prefix WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all check_run "$1" "$t" "${@:2}" || rc=$?
    WINEPREFIX=$t/prefix wineserver -k >/dev/null 2>&1 || true
    rm -rf "$t"
    return $rc
  }

  # The DLL's dependencies and the names the support library binds: each
  # binding table row's name, or its alias where 3.0 replaced the name
  # (tests/crypto/test_kt_crypto_exports.cpp holds the list to the tables).
  check_dll() {
    local dll=$1 imports bad missing name exports
    imports=$(i686-w64-mingw32-objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
    bad=$(grep -viE '^(ADVAPI32|KERNEL32|msvcrt|USER32|WS2_32)\.dll$' <<<"$imports" || true)
    [ -z "$bad" ] || { echo "imports non-system DLLs: $(echo $bad)"; return 1; }
    grep -qE ' T ___stack_chk_fail$' <<<"$(i686-w64-mingw32-nm "$dll")" || { echo "has no stack protector"; return 1; }
    exports=$(i686-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/ s/^[[:space:]]*\[ *[0-9]*\] //p')
    missing=()
    for name in EVP_CIPHER_CTX_reset EVP_CIPHER_CTX_new EVP_CIPHER_CTX_free EVP_EncryptInit_ex \
        EVP_EncryptUpdate EVP_EncryptFinal_ex EVP_DecryptInit_ex EVP_DecryptUpdate EVP_DecryptFinal_ex \
        OPENSSL_init_crypto EVP_get_cipherbyname BIO_new BIO_free_all BIO_push BIO_write BIO_s_mem \
        BIO_f_base64 BIO_ctrl BIO_new_mem_buf BIO_read BIO_set_flags BIO_test_flags RAND_pseudo_bytes \
        RAND_bytes RSA_public_encrypt PEM_read_bio_RSA_PUBKEY RSA_size RSA_verify RSA_sign \
        PEM_read_bio_RSAPrivateKey RSA_free RSA_public_decrypt RSA_private_encrypt; do
      grep -qx "$name" <<<"$exports" || missing+=("$name")
    done
    [ ${#missing[@]} -eq 0 ] || { echo "does not export ${missing[*]}"; return 1; }
    echo "imports $(echo $imports)"
  }

  # Configures and builds in $1 with the shared options and the rest: the
  # DLL, and openssl.exe for the check.
  build() {
    local d=$1; shift
    mkdir -p "$d"
    (cd "$d" && "$src/Configure" "${OSSL_COMMON[@]}" "$@" && make -j"$(nproc)" build_generated \
      && make -j"$(nproc)" libcrypto-3.dll apps/openssl.exe) >"$d.log" 2>&1
  }

  versions() { apt-cache showsrc openssl 2>/dev/null | awk '/^Package: /{p=$2} /^Version: / && p=="openssl"{print $2}' | sort -Vru; }
  list=$(versions)
  if [ -z "$list" ]; then
    apt-get update -q >/dev/null || fail "apt-get update"
    list=$(versions)
  fi
  [ -n "$list" ] || fail "no openssl source package (are deb-src entries missing?)"
  # Every listed version is in the stamp, not only the one that built: the
  # newest is not always downloadable, and a run must not retry it forever.
  dscs=$(printf 'openssl_%s.dsc ' $(printf '%s\n' "$list" | sed 's/^[0-9]*://'))
  recipe=$(printf '%s\n' "${OSSL_COMMON[*]}" "${OSSL_ASM[*]}" "${OSSL_NOASM[*]}" "$(declare -f feature check_run check_build check_dll build)" \
    | sha256sum | cut -c1-16)
  want="${dscs% } $(i686-w64-mingw32-gcc-posix -dumpversion) $recipe"
  stamp="$OPENSSL_PREFIX/.built-from"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$OPENSSL_PREFIX/bin/libcrypto-3.dll" ] \
     && [ -f "$OPENSSL_PREFIX/LICENSE.txt" ]; then
    say "crypto library (i686) already built in $OPENSSL_PREFIX: $(cat "$OPENSSL_PREFIX/BUILT")"
    exit 0
  fi
  need_cache "cross-building the crypto library into $OPENSSL_PREFIX"
  need=()
  for p in dpkg-dev perl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    say "installing ${need[*]} (unpack and configure the openssl source)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null \
      || fail "apt-get install ${need[*]}"
  fi

  started=$SECONDS
  work=$(mktemp -d)
  trap '[ ! -d "$work/check/prefix" ] || WINEPREFIX=$work/check/prefix wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
  version= src=
  for v in $list; do
    mkdir "$work/get"
    if (cd "$work/get" && apt-get source -q "openssl=$v") >"$work/source.log" 2>&1; then
      src=$(find "$work/get" -mindepth 2 -maxdepth 2 -name Configure -printf '%h\n' | head -n 1)
      [ -n "$src" ] && { version=$v; break; }
    fi
    say "openssl $v: source not available ($(grep -m1 -E '^E: ' "$work/source.log" || tail -n 1 "$work/source.log")), trying the next version"
    rm -rf "$work/get"
  done
  [ -n "$version" ] || { tail -20 "$work/source.log" >&2; fail "apt-get source openssl: no listed version could be fetched"; }

  say "cross-building the crypto library from Debian's openssl $version into $OPENSSL_PREFIX"
  flavour=
  if ! build "$work/asm" "${OSSL_ASM[@]}"; then
    say "the assembly build failed, falling back to no-asm:"
    { grep -E '(Error|error):' "$work/asm.log" || tail -n 3 "$work/asm.log"; } | head -n 3 | sed 's/^/    /'
  elif [ "$(i686-w64-mingw32-objdump -d "$work/asm/libcrypto-3.dll" | grep -owE 'aesenc|sha256rnds2' | sort -u | wc -l)" != 2 ]; then
    say "the assembly build has no AES-NI or SHA code, falling back to no-asm"
  elif ! result=$(check_build "$work/asm" '' '~0x200000000000000:~0x20000000' '0:0'); then
    say "the assembly build failed its check, falling back to no-asm: $result"
  else
    say "assembly build $result"
    flavour=asm
  fi
  if [ -z "$flavour" ]; then
    build "$work/noasm" "${OSSL_NOASM[@]}" || { tail -50 "$work/noasm.log" >&2; fail "building the crypto library (no-asm)"; }
    result=$(check_build "$work/noasm" '') || fail "the no-asm crypto library failed its check: $result"
    say "no-asm build $result"
    flavour=noasm
  fi
  b=$work/$flavour
  result=$(check_dll "$b/libcrypto-3.dll") || fail "libcrypto-3.dll $result"
  say "libcrypto-3.dll $result"

  rm -rf "$OPENSSL_PREFIX"
  mkdir -p "$OPENSSL_PREFIX/bin" "$OPENSSL_PREFIX/include/openssl"
  cp "$b/libcrypto-3.dll" "$OPENSSL_PREFIX/bin/" || fail "installing libcrypto-3.dll"
  # Generated headers (configuration, version, ...) live in the build tree.
  cp "$src"/include/openssl/*.h "$b"/include/openssl/*.h "$OPENSSL_PREFIX/include/openssl/" || fail "installing the headers"
  # The Apache licence that must go with every copy of the library.
  cp "$src/LICENSE.txt" "$OPENSSL_PREFIX/" || fail "copying OpenSSL's LICENSE.txt"
  # What was built, with the Configure options it was built with.
  if [ "$flavour" = asm ]; then opts=("${OSSL_COMMON[@]}" "${OSSL_ASM[@]}"); else opts=("${OSSL_COMMON[@]}" "${OSSL_NOASM[@]}"); fi
  echo "openssl $version ${flavour/noasm/no-asm}, Configure ${opts[*]}" > "$OPENSSL_PREFIX/BUILT"
  echo "$want" > "$stamp"
  say "crypto library built in $((SECONDS - started)) s: $(cat "$OPENSSL_PREFIX/BUILT")"
) || exit 1
say "ready (cache: $CACHE_DIR)"
