#!/usr/bin/env bash
# Runs a command of the suite inside new network, mount and pid namespaces (see run-inside.sh).
#   namespace.sh <output folder> <display mode: xvfb|host> <command...>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export QV_E2E_HOST_MNTNS
QV_E2E_HOST_MNTNS=$(readlink /proc/self/ns/mnt)
# A pid namespace too, so that nothing the suite started outlives it. Root needs no user namespace (and
# cannot make one inside a chroot); anyone else maps themselves to root in a user namespace of their own.
flags=(--net --mount --propagation private --pid --fork --kill-child --mount-proc)
[[ $(id -u) == 0 ]] || flags=(--user --map-root-user "${flags[@]}")
exec unshare "${flags[@]}" -- bash "$here/run-inside.sh" "$@"
