# Debian source packages for the builds that use them (sourced by
# scripts/setup.sh and scripts/fuzz.sh; the caller defines say and fail).
# Source packages need deb-src entries beside the binary ones, and dpkg-dev
# to unpack them. Every function returns non-zero after fail, so that callers
# inside "( ... ) || exit 1", where set -e is off, still stop.

# Adds deb-src twins of the enabled binary entries when there are none.
deb_src_enable() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  say "adding deb-src entries for Debian's source packages"
  local d=/etc/apt/sources.list.d deb822 oneline f
  deb822=$(for f in "$d"/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && !/(^|\n)Enabled: *no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
  done)
  oneline=$(cat /etc/apt/sources.list "$d"/*.list 2>/dev/null | sed -n 's/^deb \(.*\)$/deb-src \1/p')
  [ -z "$deb822" ] || printf '%s\n' "$deb822" > "$d/tpeloractrl-src.sources"
  [ -z "$oneline" ] || printf '%s\n' "$oneline" > "$d/tpeloractrl-src.list"
  apt-get update -q >/dev/null || { fail "apt-get update (deb-src)"; return 1; }
}

# Prints the name of the .dsc that "apt-get source PACKAGE" would fetch (it
# names the version), after one apt-get update if the lists do not know it.
deb_src_dsc() {
  local pkg=$1 src
  _dsc() { apt-get source --print-uris -qq "$pkg" 2>/dev/null | sed -n "s/^'[^']*' \(${pkg}_[^ ]*\.dsc\) .*/\1/p"; }
  src=$(_dsc || true)
  if [ -z "$src" ]; then
    apt-get update -q >/dev/null || { fail "apt-get update"; return 1; }
    src=$(_dsc || true)
  fi
  [ -n "$src" ] || { fail "no $pkg source package (are deb-src entries missing?)"; return 1; }
  printf '%s\n' "$src"
}

# Unpacks PACKAGE's source (Debian's patches applied) into the empty folder
# DIR and prints the folder inside it that holds the file MARKER.
deb_src_unpack() {
  local pkg=$1 dir=$2 marker=$3 srcdir
  if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q 'install ok installed'; then
    say "installing dpkg-dev (unpacks source packages)" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends dpkg-dev >/dev/null \
      || { fail "apt-get install dpkg-dev"; return 1; }
  fi
  (cd "$dir" && apt-get source -q "$pkg") >"$dir/source.log" 2>&1 \
    || { cat "$dir/source.log" >&2; fail "apt-get source $pkg"; return 1; }
  srcdir=$(find "$dir" -mindepth 2 -maxdepth 2 -name "$marker" -printf '%h\n' | head -n 1)
  [ -n "$srcdir" ] || { fail "$marker not found in the unpacked $pkg source"; return 1; }
  printf '%s\n' "$srcdir"
}
