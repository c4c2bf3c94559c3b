#!/usr/bin/env bash
# A small volume for the tests of full disks, read-only folders and moves
# between drives: a size-limited tmpfs mapped as a drive of the build's Wine
# prefix, and a helper that makes a folder on it read-only (immutable: no
# entry can be created, renamed or deleted in it, while files already open
# stay writable) and writable again when the test asks for it.
#   volume.sh setup MOUNT PREFIX LETTER SIZE CTRL
#   volume.sh cleanup MOUNT PREFIX LETTER SIZE CTRL
# The test asks through CTRL: it writes NAME.req holding "lock DIR" or
# "unlock DIR" (DIR relative to MOUNT), and waits for NAME.done.
# When no volume can be mounted, setup says why in CTRL/skip and succeeds:
# the test then skips with that reason.
set -u
ACTION=$1 MOUNT=$2 PREFIX=$3 LETTER=$4 SIZE=$5 CTRL=$6
LINK="$PREFIX/dosdevices/$LETTER:"

serve() {
  local end=$((SECONDS + 900)) req name what dir rc
  while [ $SECONDS -lt $end ] && [ ! -e "$CTRL/stop" ]; do
    for req in "$CTRL"/*.req; do
      [ -e "$req" ] || continue
      name=${req%.req}
      read -r what dir <"$req" || true
      case "$what" in
        lock) chattr +i "$MOUNT/$dir"; rc=$? ;;
        unlock) chattr -i "$MOUNT/$dir"; rc=$? ;;
        *) rc=2 ;;
      esac
      rm -f "$req"
      echo "$rc" >"$name.tmp" && mv "$name.tmp" "$name.done"
    done
    sleep 0.05
  done
}

cleanup() {
  if [ -s "$CTRL/serve.pid" ]; then
    touch "$CTRL/stop"
    kill "$(cat "$CTRL/serve.pid")" 2>/dev/null || true
  fi
  if mountpoint -q "$MOUNT"; then
    chattr -R -i "$MOUNT" 2>/dev/null || true
    umount "$MOUNT" || { echo "volume.sh: cannot unmount $MOUNT" >&2; return 1; }
  fi
  [ ! -L "$LINK" ] || rm -f "$LINK"
  [ ! -d "$MOUNT" ] || rmdir "$MOUNT"
  rm -rf "$CTRL"
}

case "$ACTION" in
  setup)
    cleanup || exit 1
    mkdir -p "$CTRL" "$MOUNT"
    [ -d "$PREFIX/dosdevices" ] || { echo "no Wine prefix at $PREFIX" >"$CTRL/skip"; exit 1; }
    [ ! -e "$LINK" ] || { echo "drive $LETTER: is taken in $PREFIX" >"$CTRL/skip"; exit 1; }
    if ! out=$(mount -t tmpfs -o "size=$SIZE,mode=0755" tpelora-volume "$MOUNT" 2>&1); then
      echo "mounting a $SIZE tmpfs at $MOUNT failed: $out" >"$CTRL/skip"
      cat "$CTRL/skip"
      rmdir "$MOUNT"
      exit 0
    fi
    ln -s "$MOUNT" "$LINK"
    (serve </dev/null >"$CTRL/serve.log" 2>&1 & echo $! >"$CTRL/serve.pid")
    echo "$SIZE tmpfs at $MOUNT is drive $LETTER:"
    ;;
  cleanup) cleanup ;;
  *) echo "usage: volume.sh setup|cleanup MOUNT PREFIX LETTER SIZE CTRL" >&2; exit 2 ;;
esac
