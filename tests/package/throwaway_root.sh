#!/bin/sh
# throwaway_root.sh FOLDER SHARE COMMAND [ARG...]: runs COMMAND as root, chrooted into a
# throwaway copy of this machine's root. The copy is an overlay over /, in a mount namespace of
# its own, whose changes land in FOLDER/upper and vanish with FOLDER; /run and /tmp are empty,
# /proc, /sys and /dev are the machine's, and the folder SHARE is shared at its own path.
set -eu
folder=$1
share=$2
shift 2
mkdir -p "$folder/upper" "$folder/work" "$folder/merged"
exec unshare --mount --propagation private -- sh -eu -c '
  folder=$1 share=$2
  shift 2
  root=$folder/merged
  mount -t overlay overlay -o "lowerdir=/,upperdir=$folder/upper,workdir=$folder/work" "$root"
  for d in proc sys dev; do mount --rbind "/$d" "$root/$d"; done
  for d in run tmp; do mount -t tmpfs -o mode=1777 tmpfs "$root/$d"; done
  mkdir -p "$root$share"
  mount --bind "$share" "$root$share"
  exec chroot "$root" "$@"
' sh "$folder" "$share" "$@"
