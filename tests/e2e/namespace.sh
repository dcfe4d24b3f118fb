#!/usr/bin/env bash
# Runs a command of the suite inside new network, mount and pid namespaces (see run-inside.sh).
#   namespace.sh <output folder> <display mode: xvfb|host> <command...>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export QV_E2E_HOST_MNTNS
QV_E2E_HOST_MNTNS=$(readlink /proc/self/ns/mnt)
# A pid namespace too, so that nothing the suite started outlives it. Root needs no user namespace (and
# cannot make one inside a chroot); anyone else maps themselves to root in a user namespace of their own.
flags=(--net --mount --pid --fork --kill-child --mount-proc)
[[ $(id -u) == 0 ]] || flags=(--user --map-root-user "${flags[@]}")
if unshare "${flags[@]}" --propagation private -- true 2>/dev/null; then
  exec unshare "${flags[@]}" --propagation private -- bash "$here/run-inside.sh" "$@"
fi
# Inside a chroot the root is no mount point and cannot be made private. Keeping the propagation as it is
# stays private only where no mount is shared with the outside (a chroot in a private namespace of its own).
if grep -q " shared:" /proc/self/mountinfo; then
  echo "e2e: cannot make a private mount namespace here (shared mounts, and / cannot be made private)" >&2
  exit 1
fi
exec unshare "${flags[@]}" --propagation unchanged -- bash "$here/run-inside.sh" "$@"
