#!/usr/bin/env bash
# Started by WebKitWebDriver in place of the program: runs the program with the remaining arguments and
# keeps, in the state folder, its pid (file "pid") and, once it has ended, its exit status (file "status"),
# so that a road can check how the program ended. A TERM from the driver is passed on to the program.
#   launch.sh <state folder> <program> [arguments...]
state=$1 program=$2
shift 2
# The program runs as a job of its own, as from a terminal: it leads its own process group, which its
# children (the web view's processes, the cores) join, so a road can signal the whole group as a terminal's
# Ctrl-C does. (A script's background job ignores INT and QUIT; the program starts as from a desktop,
# ignoring neither.)
set -m
env --default-signal=INT,QUIT "$program" "$@" <&0 &
set +m
pid=$!
echo "$pid" >"$state/pid"
trap 'kill -TERM "$pid" 2>/dev/null' TERM INT HUP
while :; do
  wait "$pid"
  code=$?
  kill -0 "$pid" 2>/dev/null || break
done
echo "$code" >"$state/status.tmp" && mv "$state/status.tmp" "$state/status"
exit "$code"
