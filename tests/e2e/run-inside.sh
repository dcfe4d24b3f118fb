#!/usr/bin/env bash
# The suite inside its private network, mount and pid namespaces (started by namespace.sh): loopback up,
# the suite's test CA made and trusted through the system bundle of this mount namespace only, a session
# bus for the tray, a display, then the command (the roads, or the start-up benchmark).
#   run-inside.sh <output folder> <display mode: xvfb|host> <command...>
set -euo pipefail
out=$1 mode=$2
shift 2

# Only ever replace the bundle inside a mount namespace of our own.
if [[ $(readlink /proc/self/ns/mnt) == "${QV_E2E_HOST_MNTNS:-}" ]]; then
  echo "e2e: not inside a private mount namespace; refusing to touch the CA bundle" >&2
  exit 1
fi
ip link set lo up
# The web view counts the machine as online (navigator.onLine, which the page waits for before it
# reconnects) only while it sees a default route. One over loopback gives it that; the two halves of the
# address space, unreachable, take every outside address before it, so nothing leaves and nothing waits.
ip route add default dev lo
ip route add unreachable 0.0.0.0/1
ip route add unreachable 128.0.0.0/1

ca=$out/ca
rm -rf "$ca" && mkdir -p "$ca"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=Quorvatide e2e test CA" -keyout "$ca/ca.key" -out "$ca/ca.pem" 2>/dev/null
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$ca/ca.pem" >"$ca/bundle.pem"
mount --bind "$ca/bundle.pem" "$bundle"
export QV_E2E_CA_DIR=$ca QV_E2E_OUT=$out QV_E2E_NAMESPACE=1
# (no accessibility bus: nothing here reads it, and it only adds a service to the session bus)
export NO_AT_BRIDGE=1

# (no exec: this shell stays the pid namespace's first process and quietly reaps orphans)
if [[ $mode == host ]]; then
  dbus-run-session -- "$@"
else
  dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
fi
