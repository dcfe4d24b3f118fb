#!/usr/bin/env bash
# Runs the program with its web process held nine tenths of the time, as on a heavily loaded machine: the
# page's first frame reaches the window seconds after the page has answered its first commands.
#   slow_web.sh <program> [arguments...]
set -euo pipefail
program=$1
shift
me=$$
(
  web=""
  while kill -0 "$me" 2>/dev/null; do
    if [[ -z $web ]]; then
      for p in $(pgrep -P "$me" || true); do
        [[ $(cat "/proc/$p/comm" 2>/dev/null) == WebKitWebProces* ]] && web=$p
      done
      sleep 0.01
      continue
    fi
    kill -STOP "$web" 2>/dev/null || true
    sleep 0.18
    kill -CONT "$web" 2>/dev/null || true
    sleep 0.02
  done
  # never leave it held
  [[ -n $web ]] && kill -CONT "$web" 2>/dev/null || true
) &
exec "$program" "$@"
