#!/usr/bin/env bash
# A user without root builds and tests a copy of the tree on a machine whose
# set-up is in place: set-up only checks (and says in one line that it is
# not root), the build and a part of the suite run; and where something is
# missing, set-up stops in one line that names what needs root. Run as root
# after scripts/setup.sh: it makes a throw-away user and removes it, its
# files and its processes' Wine server again.
#   tests/setup/nonroot_build.sh [CTEST_REGEX]
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TESTS=${1:-'^(ktlog|ktlogdecrypt|ktverify|pelorahost)\.|^crypto\.ktlog_encrypt$'}
fail() { echo "nonroot_build: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then
  # Making a user needs root; a run without it has just been the check.
  echo "nonroot_build: not root, so the tree's own run was without root; no throw-away user made"
  exit 0
fi

user=tpelora-ci-$$
# Not under /tmp, which is often a mount point (tmpfs): the verified loader
# refuses a path through one, as under Wine it reads as a reparse point.
work=$(mktemp -d /var/tmp/tpelora-nonroot.XXXXXX)
made_user=
cleanup() {
  if [ -n "$made_user" ]; then
    [ ! -d "$work/build/wineprefix" ] ||
      runuser -u "$user" -- env WINEPREFIX="$work/build/wineprefix" wineserver -k >/dev/null 2>&1 || true
    # The Wine server ends a moment after it was told to.
    for _ in $(seq 20); do pgrep -u "$user" >/dev/null || break; sleep 0.5; done
    userdel "$user" >/dev/null 2>&1 || echo "nonroot_build: could not remove the user $user" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

useradd --home-dir "$work/home" --create-home --shell /bin/bash --user-group "$user"
made_user=1
# The tree as it stands (without build trees or git data), owned by the user.
mkdir "$work/src"
tar -C "$TOP" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$work/src" -xf -
chown -R "$user:" "$work/src"
chown "$user:" "$work"

# The user's environment is a clean one; a cache other than the default
# (TPELORA_CACHE) is handed on.
as_user() {
  runuser -u "$user" -- env -i HOME="$work/home" USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin \
    LANG=C.UTF-8 ${TPELORA_CACHE:+TPELORA_CACHE="$TPELORA_CACHE"} "$@"
}

# Set-up in place: checked, not changed, and the build and tests run.
rc=0
as_user bash "$work/src/scripts/test.sh" "$work/build" -R "$TESTS" >"$work/test.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || { tail -40 "$work/test.log" >&2; fail "scripts/test.sh as $user: exit $rc"; }
[ "$(grep -c '^\[setup\] not root: ' "$work/test.log")" = 1 ] \
  || { head -20 "$work/test.log" >&2; fail "set-up did not say once that it runs without root"; }
! grep -q 'FAILED' "$work/test.log" || { grep FAILED "$work/test.log" >&2; fail "set-up failed as $user"; }
grep -q '^-- Encrypted logs: development key pair; the private key that reads them is ' "$work/test.log" \
  || fail "the build did not show where the development log key is"
grep -q '100% tests passed' "$work/test.log" || { tail -20 "$work/test.log" >&2; fail "no test ran"; }

# A cache that is not in place and that the user may not write: one line,
# naming the step that needs root, before anything is built.
mkdir -m 755 "$work/empty-cache"
rc=0
as_user env TPELORA_CACHE="$work/empty-cache" bash "$work/src/scripts/setup.sh" >"$work/setup.log" 2>&1 || rc=$?
want="[setup] FAILED: cross-building GoogleTest into $work/empty-cache/googletest-i686 needs root: run scripts/setup.sh as root once"
[ "$rc" = 1 ] && [ "$(tail -n 1 "$work/setup.log")" = "$want" ] \
  || { cat "$work/setup.log" >&2; fail "set-up without root and without a cache: exit $rc, want 1 and: $want"; }
[ -z "$(ls -A "$work/empty-cache")" ] || fail "set-up without root wrote into the cache"

echo "nonroot_build: $user built and tested a copy of the tree without root; set-up named what needs root"
