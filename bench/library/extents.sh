#!/usr/bin/env bash
# Manual check, as root: do a library's copies share their extents with the sources on a file
# system that can clone (Btrfs, XFS)? For each of them: makes a small image file, formats it,
# mounts it on a loop device, writes a few source files, scans them and builds a library on
# the same file system through the pilvar command (on a throw-away profile), then prints
# filefrag -v of each source beside its copy ("shared" flag, same physical offsets) and the
# file system's own view (btrfs filesystem du / xfs_io fiemap). Unmounts and detaches the
# loop device at the end, whatever happens. Not for CI: mounting needs root.
#
# Usage: bench/library/extents.sh [PILVAR_BIN]   (default: build/pilvar)
# Environment: EXTENTS_FS ("btrfs xfs"), EXTENTS_SIZE (image size, 512M).
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/lib.sh"

ROOT="$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
PILVAR="$(realpath "${1:-$ROOT/build/pilvar}")"
FS_LIST="${EXTENTS_FS:-btrfs xfs}"
SIZE="${EXTENTS_SIZE:-512M}"

[ "$(id -u)" -eq 0 ] || { echo "run as root: mounting a loop device needs it" >&2; exit 1; }
[ -x "$PILVAR" ] || { echo "build pilvar first: scripts/build.sh Release build pilvar" >&2; exit 1; }
missing=()
command -v mkfs.btrfs >/dev/null || missing+=(btrfs-progs)
command -v mkfs.xfs >/dev/null || missing+=(xfsprogs)
command -v filefrag >/dev/null || missing+=(e2fsprogs)
install_peers "${missing[@]}"

WORK="$(mktemp -d /tmp/pilvar-extents.XXXXXX)"
MNT="$WORK/mnt"
mkdir -p "$MNT"
cleanup() {
  mountpoint -q "$MNT" && umount "$MNT"
  rm -rf "$WORK"
}
trap cleanup EXIT

# check FS: one file system's run.
check() {
  local fs="$1" img="$WORK/$1.img"
  echo "=== $fs"
  truncate -s "$SIZE" "$img"
  "mkfs.$fs" -q "$img" >/dev/null
  # mount -o loop attaches a loop device and detaches it again at umount.
  if ! mount -o loop "$img" "$MNT"; then
    echo "mount of the $fs image refused"
    rm -f "$img"
    return 0
  fi
  mkdir -p "$MNT/src"
  head -c $((8 << 20)) /dev/urandom >"$MNT/src/big.bin"
  head -c $((300 << 10)) /dev/urandom >"$MNT/src/mid.bin"
  cp "$MNT/src/mid.bin" "$MNT/src/mid-again.bin"  # a duplicate: copied once
  sync
  local home="$WORK/home-$fs"
  mkdir -p "$home"
  pv() { eval "$(pilvar_env "$home")" '"$PILVAR"' '"$@"'; }
  pv scan "$MNT/src" >/dev/null
  pv library create Shared --location "$MNT" >/dev/null
  pv library build Shared
  sync
  local lib
  lib="$(find "$MNT" -mindepth 1 -maxdepth 1 -type d ! -name src | head -1)"
  for name in big.bin mid.bin; do
    local copy
    copy="$(find "$lib" -type f -name "${name%.bin}*.bin" | head -1)"
    echo "--- src/$name -> ${copy#"$MNT"/}"
    cmp "$MNT/src/$name" "$copy" && echo "same content"
    echo "source:"; filefrag -v "$MNT/src/$name" | sed -n '4,6p'
    echo "copy:";   filefrag -v "$copy" | sed -n '4,6p'
    if [ "$fs" = xfs ]; then
      xfs_io -r -c "fiemap -v" "$copy" | sed -n '2,4p'
    fi
  done
  if [ "$fs" = btrfs ]; then btrfs filesystem du -s "$MNT/src" "$lib"; fi
  df -h "$MNT" | tail -1
  umount "$MNT"
  rm -f "$img"
}

for fs in $FS_LIST; do check "$fs"; done
losetup -a | grep "$WORK" && echo "warning: a loop device is still attached" || true
