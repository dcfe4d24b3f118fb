#!/usr/bin/env bash
# Runs a command of the suite inside new network and mount namespaces (see run-inside.sh).
#   namespace.sh <output folder> <display mode: xvfb|host> <command...>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export QV_E2E_HOST_MNTNS
QV_E2E_HOST_MNTNS=$(readlink /proc/self/ns/mnt)
# Root needs no user namespace (and cannot make one inside a chroot); anyone else maps themselves to root
# in a user namespace of their own.
if [[ $(id -u) == 0 ]]; then
  exec unshare --net --mount --propagation private -- bash "$here/run-inside.sh" "$@"
fi
exec unshare --user --map-root-user --net --mount --propagation private -- bash "$here/run-inside.sh" "$@"
